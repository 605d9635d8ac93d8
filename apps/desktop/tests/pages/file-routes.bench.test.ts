// Benchmark, under VELTO_BENCH=1: 64 MiB through the direct file route as 128 KiB
// direct blocks (base64 from the engine, packed, sealed by the native side's direct-file
// action, acknowledged), against the same bytes as raw binary messages of the same size
// on a bare data channel between the same two Chromium browsers in the same run.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fileRoutesPair, sendFile } from './fileRoutesPair';
import { get, until, type PeerPair } from './peerTransportPair';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const bench = process.env.VELTO_BENCH === '1';
const SIZE = 64 * 1024 * 1024;

describe.skipIf(!inPrivateNetwork || !bench)('file routes benchmark (scripts/test-env --with=net, VELTO_BENCH=1)', () => {
  let pair: PeerPair;

  beforeAll(async () => {
    pair = await fileRoutesPair();
  }, 120000);
  afterAll(async () => {
    await pair?.close();
  });

  it('benchmark: 64 MiB as direct blocks against the same bytes as raw binary data channel messages', async () => {
    const { sent, received } = await sendFile(pair, SIZE);
    expect(sent.binary && received.sha256 === sent.sha256).toBe(true);
    const { host, controller } = pair;
    // A bare data channel from the controller to the host, signalled through this process.
    const offer = await controller.evaluate(`(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      const dc = pc.createDataChannel('raw', { ordered: true });
      dc.binaryType = 'arraybuffer';
      window.rawBench = { pc, dc };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); });
      return pc.localDescription.sdp;
    })()`);
    const answer = await host.evaluate(`(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.rawBench = { pc, received: 0, end: null };
      pc.ondatachannel = (e) => { e.channel.binaryType = 'arraybuffer'; e.channel.onmessage = (m) => {
        window.rawBench.received += m.data.byteLength;
        if (window.rawBench.received >= ${SIZE}) window.rawBench.end = performance.timeOrigin + performance.now();
      }; };
      await pc.setRemoteDescription({ type: 'offer', sdp: ${JSON.stringify('__OFFER__')} });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); });
      return pc.localDescription.sdp;
    })()`.replace(JSON.stringify('__OFFER__'), JSON.stringify(offer)));
    const rawStart = await controller.evaluate(`(async () => {
      const { pc, dc } = window.rawBench;
      await pc.setRemoteDescription({ type: 'answer', sdp: ${JSON.stringify(answer)} });
      if (dc.readyState !== 'open') await new Promise((r) => dc.addEventListener('open', r, { once: true }));
      const block = new Uint8Array(131072).fill(7);
      dc.bufferedAmountLowThreshold = 65536;
      const t0 = performance.timeOrigin + performance.now();
      for (let at = 0; at < ${SIZE}; at += block.length) {
        if (dc.bufferedAmount + block.length > 262144) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
        dc.send(block);
      }
      return t0;
    })()`);
    await until(host, 'window.rawBench.end !== null', 120000);
    const rawMs = (await get<number>(host, 'window.rawBench.end')) - (rawStart as number);
    expect(rawMs).toBeGreaterThan(0);
    // The native seal calls alone that the blocks need, one after another as the route makes them.
    const sealMs = await controller.evaluate(`(async () => {
      const seal = window.peerTest.state.run.channel().secureCodec.directFile;
      const block = new Uint8Array(32 + 131072);
      block[7] = 1;
      let raw = '';
      for (let i = 0; i < block.length; i += 0x8000) raw += String.fromCharCode.apply(null, block.subarray(i, i + 0x8000));
      const data = btoa(raw);
      const t0 = performance.now();
      for (let i = 0; i < ${SIZE} / 131072; i++) await seal.seal(data);
      return performance.now() - t0;
    })()`);
    process.stdout.write(
      [
        `ratio file_direct_blocks_vs_raw_datachannel ${(sent.ms / rawMs).toFixed(3)}`,
        `figure file_direct_mb_s ${(SIZE / 1e6 / (sent.ms / 1000)).toFixed(2)} MB/s`,
        `figure file_raw_datachannel_mb_s ${(SIZE / 1e6 / (rawMs / 1000)).toFixed(2)} MB/s`,
        `figure file_direct_seal_calls_ms ${(sealMs as number).toFixed(0)} ms`,
        '',
      ].join('\n'),
    );
  }, 300000);
});
