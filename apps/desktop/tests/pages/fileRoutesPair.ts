// The file routes between two Chromium browsers, on the peer transport's two devices
// (peerTransportPair.ts) with file routing announced: each page gets a files tool that
// answers an offer (with binary mode when its route can take direct blocks), puts the
// chunks together, acknowledges each and checks the SHA-256, and a sender that offers a
// generated file, sends it in the window its route allows and reports what it saw.
import type { Page } from 'playwright-core';
import { get, peerPair, until, type PeerPair, type PeerPairOptions } from './peerTransportPair';

export const FILE_INSTALL = (settings: { refuseDirect?: boolean; noFileSocket?: boolean }) => `(() => {
  const s = window.peerTest.state;
  s.noFileSocket = ${settings.noFileSocket === true};
  // The direct file peer is the one with the public STUN server and all candidates.
  if (${settings.refuseDirect === true}) s.peerFilter = (config) => !(config.iceTransportPolicy === 'all' && config.iceServers.length > 0);
  const ft = { acks: 0, accepted: false, received: null, result: null, waiters: [], errors: [] };
  const b64 = (bytes) => { let raw = ''; for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(raw); };
  const unb64 = (text) => { const raw = atob(text); const out = new Uint8Array(raw.length); for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i); return out; };
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  const notify = () => { for (const wake of ft.waiters.splice(0)) wake(); };
  const next = () => new Promise((resolve) => ft.waiters.push(resolve));
  // The waits below also look again now and then, so a route that fails mid-transfer
  // ends the send with its reason instead of leaving it waiting for acks.
  setInterval(notify, 250);
  const routeHolds = (t, id, at) => {
    if (!t.fileReady || t.fileRouteFor(id) === null) throw new Error('the file route failed at ' + at + ' (' + t.fileFailure() + ')');
  };
  let incoming = null;
  s.extraTools = { files: { types: ['file_offer', 'file_accept', 'file_chunk', 'file_ack', 'file_complete', 'file_result', 'file_cancel'], message: (run, p) => {
    const t = s.transport;
    if (p.type === 'file_offer') {
      incoming = { id: p.transferId, parts: [], got: 0 };
      const fields = { transferId: p.transferId };
      if (t.canReceiveDirectBlocks(p.transferId)) fields.acceptsBinaryFile = 1;
      run.send('file_accept', fields);
    } else if (p.type === 'file_accept') ft.accepted = true;
    else if (p.type === 'file_chunk' && incoming && p.transferId === incoming.id) {
      const bytes = unb64(p.data);
      incoming.parts.push(bytes);
      incoming.got += bytes.length;
      run.send('file_ack', { transferId: p.transferId, offset: p.offset + bytes.length });
    } else if (p.type === 'file_ack') ft.acks++;
    else if (p.type === 'file_complete' && incoming) {
      const all = new Uint8Array(incoming.got);
      let at = 0;
      for (const part of incoming.parts) { all.set(part, at); at += part.length; }
      incoming.parts = [];
      const id = p.transferId;
      crypto.subtle.digest('SHA-256', all).then((digest) => {
        const sha256 = hex(digest);
        ft.received = { size: all.length, sha256, route: t.fileRouteFor(id), binary: t.usesDirectBlocks(id) };
        if (sha256 === p.sha256) run.send('file_result', { transferId: id, success: true, verified: true });
        else run.send('file_cancel', { transferId: id });
      });
    } else if (p.type === 'file_result' || p.type === 'file_cancel') ft.result = p.type;
    notify();
  } } };
  ft.send = async (size) => {
    const run = s.run;
    const t = s.transport;
    const data = new Uint8Array(size);
    let x = 0x9e3779b9;
    for (let i = 0; i < size; i += 4) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; data[i] = x; data[i + 1] = x >>> 8; data[i + 2] = x >>> 16; data[i + 3] = x >>> 24; }
    const sha256 = hex(await crypto.subtle.digest('SHA-256', data));
    if (!(await t.prepareFiles())) throw new Error('no file route: ' + t.fileFailure());
    const id = crypto.randomUUID();
    if (!run.send('file_offer', { transferId: id, name: 'routes.bin', size })) throw new Error('offer refused');
    while (!ft.accepted) await next();
    const binary = t.usesDirectBlocks(id);
    const route = t.fileRouteFor(id);
    const block = binary ? 131072 : 65536;
    const inFlight = binary ? 128 : route === 'wss' ? 1 : 16;
    const started = performance.now();
    let offset = 0;
    let sent = 0;
    while (offset < size) {
      while (sent - ft.acks >= inFlight) {
        routeHolds(t, id, offset);
        await next();
      }
      const length = Math.min(block, size - offset);
      if (binary) {
        try {
          await t.waitFileBlockCapacity(id);
        } catch (error) {
          throw new Error('file_channel_busy at ' + offset + ' of a ' + t.fileRouteFor(id) + ' route (' + t.fileFailure() + ')');
        }
      } else {
        // As the file engine does: a text route takes the next block once its buffer is
        // down to 256 KiB (a peer's file lane fails beyond 512 KiB).
        while (t.fileBufferedAmount(id) > 262144) {
          routeHolds(t, id, offset);
          await new Promise((resolve) => setTimeout(resolve, 10));
        }
      }
      if (!run.send('file_chunk', { transferId: id, offset, data: b64(data.subarray(offset, offset + length)) })) throw new Error('chunk refused at ' + offset);
      offset += length;
      sent++;
    }
    while (ft.acks < sent) {
      routeHolds(t, id, offset);
      await next();
    }
    const ms = performance.now() - started;
    run.send('file_complete', { transferId: id, sha256 });
    while (!ft.result) await next();
    return { sha256, binary, route, ms, result: ft.result };
  };
  window.fileTest = ft;
})()`;

export interface SentFile {
  sha256: string;
  binary: boolean;
  route: string | null;
  ms: number;
  result: string;
}

export interface Received {
  size: number;
  sha256: string;
  route: string | null;
  binary: boolean;
}

export async function fileRoutesPair(settings: { refuseDirect?: boolean; noFileSocket?: boolean } = {}, options: PeerPairOptions = {}): Promise<PeerPair> {
  return peerPair({ ...options, features: { fileRouting: 1, ...options.features }, session: { fileAllowed: true }, install: FILE_INSTALL(settings) });
}

/** The controller sends `size` generated bytes; answers what both sides saw. */
export async function sendFile(pair: PeerPair, size: number): Promise<{ sent: SentFile; received: Received }> {
  for (const page of [pair.controller, pair.host]) {
    await until(page, `!!window.peerTest.state.transport && window.peerTest.state.snapshot?.phase === 'authenticated'`, 30000);
  }
  const sent = await get<SentFile>(pair.controller, `window.fileTest.send(${size})`);
  await until(pair.host, 'window.fileTest.received !== null', 60000);
  const received = await get<Received>(pair.host, 'window.fileTest.received');
  return { sent, received };
}

export const fileStatus = (page: Page) => get<string>(page, `JSON.stringify(window.peerTest.state.snapshot?.transport ?? null)`);
