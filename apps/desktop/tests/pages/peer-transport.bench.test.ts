// Benchmark, under VELTO_BENCH=1: 1.8 MB frame envelopes from the host to the controller
// through the sealed, fragmented frame lane of the peer transport, against the same
// bytes on a bare data channel between the same two Chromium browsers in the same run.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { direct, get, peerPair, until, type PeerPair } from './peerTransportPair';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const bench = process.env.VELTO_BENCH === '1';

describe.skipIf(!inPrivateNetwork || !bench)('peer transport benchmark (scripts/test-env --with=net, VELTO_BENCH=1)', () => {
  let pair: PeerPair;
  let host: Page;
  let controller: Page;

  beforeAll(async () => {
    pair = await peerPair();
    ({ host, controller } = pair);
    await direct(pair);
  }, 120000);
  afterAll(async () => {
    await pair?.close();
  });

  it('benchmark: 1.8 MB frame envelopes through the sealed frame lane against the same bytes on a bare data channel', async () => {
    const N = 12;
    const SIZE = 1800000;
    // Frame lane: the host sends N frames as fast as back-pressure lets it; the controller notes each arrival.
    await controller.evaluate('window.peerTest.state.arrivals = []');
    const start = await host.evaluate(`(async () => {
      const run = window.peerTest.state.run;
      const data = 'A'.repeat(${SIZE});
      const t0 = performance.timeOrigin + performance.now();
      for (let n = 0; n < ${N}; n++) {
        while (!run.send('frame', { jpegBase64: data, width: 1920, height: 1080 })) {
          await new Promise((r) => setTimeout(r, 1));
        }
      }
      return t0;
    })()`);
    await until(controller, `window.peerTest.state.arrivals.length >= ${N}`, 120000);
    const laneEnd = await get<number>(controller, `window.peerTest.state.arrivals[${N - 1}]`);
    const laneMs = laneEnd - (start as number);

    // A bare data channel between the same two browsers, signalled through this process.
    const offer = await host.evaluate(`(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      const dc = pc.createDataChannel('raw', { ordered: true });
      window.rawBench = { pc, dc };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); });
      return pc.localDescription.sdp;
    })()`);
    const answer = await controller.evaluate(`(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.rawBench = { pc, arrivals: [], received: 0 };
      pc.ondatachannel = (e) => { e.channel.onmessage = (m) => {
        window.rawBench.received += m.data.length;
        if (window.rawBench.received >= ${SIZE}) { window.rawBench.received -= ${SIZE}; window.rawBench.arrivals.push(performance.timeOrigin + performance.now()); }
      }; };
      await pc.setRemoteDescription({ type: 'offer', sdp: ${JSON.stringify('__OFFER__')} });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); });
      return pc.localDescription.sdp;
    })()`.replace(JSON.stringify('__OFFER__'), JSON.stringify(offer)));
    const rawStart = await host.evaluate(`(async () => {
      const { pc, dc } = window.rawBench;
      await pc.setRemoteDescription({ type: 'answer', sdp: ${JSON.stringify(answer)} });
      if (dc.readyState !== 'open') await new Promise((r) => dc.addEventListener('open', r, { once: true }));
      const data = 'A'.repeat(${SIZE});
      const CHUNK = 65536;
      dc.bufferedAmountLowThreshold = 1024 * 1024;
      const t0 = performance.timeOrigin + performance.now();
      for (let n = 0; n < ${N}; n++) {
        for (let i = 0; i < data.length; i += CHUNK) {
          if (dc.bufferedAmount > 2 * 1024 * 1024) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
          dc.send(data.slice(i, i + CHUNK));
        }
      }
      return t0;
    })()`);
    await until(controller, `window.rawBench.arrivals.length >= ${N}`, 120000);
    const rawEnd = await get<number>(controller, `window.rawBench.arrivals[${N - 1}]`);
    const rawMs = rawEnd - (rawStart as number);
    // The seal calls alone that one frame's fragments need on the host, one after another as the lane makes them.
    const sealMs = await host.evaluate(`(async () => {
      const codec = window.peerTest.state.run.channel().secureCodec;
      const slice = 'A'.repeat(16384);
      const fragments = Math.ceil(${SIZE} / 16384);
      const t0 = performance.now();
      for (let i = 0; i < fragments; i++) await codec.seal(JSON.stringify({ messageId: crypto.randomUUID(), index: i, total: fragments, text: slice }));
      return performance.now() - t0;
    })()`);
    expect(laneMs).toBeGreaterThan(0);
    expect(rawMs).toBeGreaterThan(0);
    process.stdout.write(
      [
        `ratio peer_frame_lane_vs_raw_datachannel ${(laneMs / rawMs).toFixed(3)}`,
        `figure peer_frame_lane_mb_s ${((N * SIZE) / 1e6 / (laneMs / 1000)).toFixed(2)} MB/s`,
        `figure peer_raw_datachannel_mb_s ${((N * SIZE) / 1e6 / (rawMs / 1000)).toFixed(2)} MB/s`,
        `figure peer_frame_seal_calls_ms ${(sealMs as number).toFixed(1)} ms`,
        `figure peer_frame_lane_ms ${(laneMs / N).toFixed(1)} ms`,
        '',
      ].join('\n'),
    );
  }, 300000);

});
