// Two lab pages of the benchmark build (dist-benchmark) in two browser contexts, joined
// by real RTCPeerConnections over loopback host candidates: the test carries each
// side's description, with its gathered candidates, to the other. Each page then loads
// the benchmark chunk and opens the panel on its connection, as the direct file
// connection does. The host page speaks Turkish, the controller page English.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Download, Page } from 'playwright-core';
import { DIST_BENCHMARK, launch, PageServer, type Browser } from './harness';

export const WEBRTC_FLAGS = [
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  // Chromium offers loopback candidates only to a page with media permission.
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];

export const benchmarkBuilt = existsSync(join(DIST_BENCHMARK, 'lab.html'));

export interface BenchmarkPair {
  host: Page;
  controller: Page;
  /** Request paths of the benchmark chunk, per page, in order. */
  chunkRequests: { host: string[]; controller: string[] };
  close(): Promise<void>;
}

const GATHERED = `new Promise((r) => { const pc = window.benchPc; if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); })`;

export async function benchmarkPair(): Promise<BenchmarkPair> {
  const servers = [new PageServer({ dist: 'benchmark' }), new PageServer({ dist: 'benchmark' })];
  for (const s of servers) await s.start();
  const browser: Browser = await launch({ args: WEBRTC_FLAGS });
  const hostContext = await browser.newContext({ locale: 'tr-TR', acceptDownloads: true });
  const controllerContext = await browser.newContext({ locale: 'en-US', acceptDownloads: true });
  const host = await servers[0]!.open(hostContext, '/lab.html?instance=host', 'main');
  const controller = await servers[1]!.open(controllerContext, '/lab.html?instance=controller', 'main');
  const chunkRequests = { host: [] as string[], controller: [] as string[] };
  host.on('request', (r) => r.url().includes('activeSessionBenchmark') && chunkRequests.host.push(new URL(r.url()).pathname));
  controller.on('request', (r) => r.url().includes('activeSessionBenchmark') && chunkRequests.controller.push(new URL(r.url()).pathname));
  for (const page of [host, controller]) {
    await page.waitForFunction(() => (window as never as { lab?: { ready?: boolean } }).lab?.ready === true);
    await page.evaluate(`(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      for (const track of stream.getTracks()) track.stop();
      window.benchPc = new RTCPeerConnection({ iceServers: [] });
    })()`);
  }
  // The controller offers, with a file lane of its own, as the direct file connection does.
  const offer = await controller.evaluate(`(async () => {
    window.benchPc.createDataChannel('velto.direct-file.v1', { ordered: true });
    await window.benchPc.setLocalDescription(await window.benchPc.createOffer());
    await ${GATHERED};
    return window.benchPc.localDescription.sdp;
  })()`);
  const answer = await host.evaluate(`(async (sdp) => {
    window.benchPc.ondatachannel = (e) => { window.benchFileLane = e.channel; };
    await window.benchPc.setRemoteDescription({ type: 'offer', sdp });
    await window.benchPc.setLocalDescription(await window.benchPc.createAnswer());
    await ${GATHERED};
    return window.benchPc.localDescription.sdp;
  })(${JSON.stringify(offer)})`);
  await controller.evaluate(`window.benchPc.setRemoteDescription({ type: 'answer', sdp: ${JSON.stringify(answer)} })`);
  for (const page of [host, controller]) {
    await page.waitForFunction(() => (window as never as { benchPc: RTCPeerConnection }).benchPc.connectionState === 'connected', undefined, { timeout: 30000 });
  }
  return {
    host,
    controller,
    chunkRequests,
    close: async () => {
      await browser.close();
      for (const s of servers) await s.stop();
    },
  };
}

/** Loads the benchmark chunk on a page and opens the panel on its connection. */
export async function openBenchmark(page: Page, role: 'host' | 'controller', peer: string): Promise<void> {
  await page.evaluate(`(async () => {
    const module = await window.lab.benchmark.load();
    window.benchClose = module.openFileBenchmark({ role: ${JSON.stringify(role)}, connection: window.benchPc, peer: ${JSON.stringify(peer)}, authorized: () => true, idle: () => true });
  })()`);
}

/** Reads a download's text. */
export async function downloadText(download: Download): Promise<string> {
  const stream = await download.createReadStream();
  const chunks: Buffer[] = [];
  for await (const chunk of stream) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString('utf8');
}
