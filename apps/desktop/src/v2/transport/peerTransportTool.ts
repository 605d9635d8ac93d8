// The peer transport as a tool of the session runtime: one `SessionPeerTransport` per
// authenticated relay generation of an online session that announces `peerTransport`
// 1, replaced by the next generation's and closed with its channel. The runtime's
// routing send hands every outgoing text to `route`; "rtc_signal" messages and the
// relay-path admission come in through `message` and `observeRelay`.
//
// Where the web view has no WebRTC (the shipped web view) the transport takes the
// relay road: the route stays "wss", nothing fails, and only its file routes would
// start.
import type { FileRoutePort } from '../files/fileTransfer';
import type { FileDataRoute } from '../files/fileTransferState';
import { isObject } from '../session/sessionMessages';
import type { RunContext, SessionFeatures, SessionTool } from '../session/sessionRuntime';
import type { SessionChannel } from '../online/relay';
import {
  SessionPeerTransport,
  webViewPeer,
  type CreatePeer,
  type IceServer,
  type PeerFileOperations,
  type PeerFileRoutes,
  type PeerTransportDoors,
} from './peerTransport';

export interface PeerTransportToolOptions {
  /** Defaults to the web view's RTCPeerConnection (none where the web view has no WebRTC). */
  createPeer?: CreatePeer | null;
  doors?: Partial<PeerTransportDoors>;
  /** Builds the file routes of one transport (the file-route coordinator or direct-files child). */
  fileRoutes?: (run: RunContext) => PeerFileRoutes | null;
  /** Called with every transport made, for the views and tests that watch it. */
  created?: (transport: SessionPeerTransport) => void;
}

export interface PeerTransportTool extends SessionTool {
  /** The live transport of the current relay generation, if any. */
  readonly transport: SessionPeerTransport | null;
  /** Its file-route operations, for the file transfer. */
  readonly files: PeerFileOperations | null;
}

function iceServerList(answer: unknown): IceServer[] {
  const list = isObject(answer) ? answer.iceServers : undefined;
  if (!Array.isArray(list)) throw new Error('ice_servers_unavailable');
  const out: IceServer[] = [];
  for (const entry of list) {
    if (!isObject(entry)) continue;
    const urls = entry.urls;
    const valid = typeof urls === 'string' || (Array.isArray(urls) && urls.every((u) => typeof u === 'string'));
    if (!valid) continue;
    const server: IceServer = { urls: urls as string | string[] };
    if (typeof entry.username === 'string') server.username = entry.username;
    if (typeof entry.credential === 'string') server.credential = entry.credential;
    out.push(server);
  }
  return out;
}

const FILE_DATA_ROUTES: ReadonlySet<string> = new Set(['direct', 'turn', 'wss']);

/** The file transfer's view of a transport's file-route operations. */
export function fileRoutePort(transport: PeerFileOperations): FileRoutePort {
  return {
    fileReady: () => transport.fileReady,
    filePolicyActive: () => transport.filePolicyActive,
    prepareFiles: () => transport.prepareFiles(),
    warmFiles: () => transport.warmFiles(),
    fileFailure: () => transport.fileFailure(),
    fileRouteFor: (transferId) => {
      const route = transport.fileRouteFor(transferId);
      return route !== null && FILE_DATA_ROUTES.has(route) ? (route as FileDataRoute) : null;
    },
    fileBufferedAmount: (transferId) => transport.fileBufferedAmount(transferId),
    usesDirectBlocks: (transferId) => transport.usesDirectBlocks(transferId),
    waitFileBlockCapacity: (transferId) => transport.waitFileBlockCapacity(transferId),
    refreshFilePreparation: () => transport.refreshFilePreparation(),
  };
}

/** The permission test of one payload type against the session's resource flags. */
export function peerPermitted(run: RunContext, type: string): boolean {
  if (type === 'file_cancel') return true;
  const flags = run.flags();
  if (type.startsWith('file_')) return flags.file;
  if (type === 'clipboard') return flags.text;
  if (type === 'clipboard_image') return flags.image;
  return true;
}

export function peerTransportTool(options: PeerTransportToolOptions = {}): PeerTransportTool {
  let transport: SessionPeerTransport | null = null;
  const createPeer = options.createPeer === undefined ? webViewPeer() : options.createPeer;

  const closeTransport = (run: RunContext) => {
    const t = transport;
    transport = null;
    if (!t) return;
    t.close();
    run.transportStatus({ path: 'wss', rtt: null });
  };

  const open = (run: RunContext, channel: SessionChannel) => {
    const sessionId = run.sessionId;
    const session = run.session();
    const authorized = () => run.authenticated() && run.live(channel);
    let made: SessionPeerTransport | null = null;
    const mine = () => made !== null && transport === made;
    made = new SessionPeerTransport({
      sessionId,
      role: run.role,
      authorized,
      permitted: (type) => peerPermitted(run, type),
      iceServers: async () =>
        iceServerList(await run.client.request(`/v2/sessions/${encodeURIComponent(sessionId)}/ice-servers`, 'POST', {})),
      fileIceServers: async () =>
        iceServerList(
          await run.client.request(`/v2/sessions/${encodeURIComponent(sessionId)}/ice-servers`, 'POST', { purpose: 'files' }),
        ),
      signal: (payload) => {
        if (!authorized()) return;
        const { type: _type, ...fields } = payload;
        run.send('rtc_signal', fields);
      },
      relay: (text) => run.relay(text),
      receive: (envelope) => {
        if (mine()) run.deliverFromPeer(envelope);
      },
      status: (status) => {
        if (mine()) run.transportStatus(status);
      },
      fallback: (fileOnPeer) => {
        if (mine()) run.peerFallback(fileOnPeer);
      },
      secureCodec: channel.secureCodec ?? null,
      createPeer,
      desktopRelayOnly: run.client.resourcesOnly === true || session.hostAccessMode === 'machine',
      fileRoutes: options.fileRoutes?.(run) ?? null,
      doors: options.doors,
    });
    transport = made;
    options.created?.(made);
    made.start();
  };

  return {
    types: ['rtc_signal'],
    get transport() {
      return transport;
    },
    get files() {
      return transport;
    },
    fileRoutes() {
      return transport ? fileRoutePort(transport) : null;
    },
    authenticated(run: RunContext, features: SessionFeatures) {
      const channel = run.channel();
      closeTransport(run);
      if (!run.online || features.peerTransport !== 1 || !channel) return;
      open(run, channel);
    },
    message(_run, payload) {
      transport?.handleSignal(payload);
    },
    route(text) {
      const t = transport;
      if (!t) return 'none';
      return t.send(text) ? 'sent' : 'refused';
    },
    observeRelay(envelope) {
      return transport ? transport.observeRelay(envelope) : true;
    },
    close(run) {
      closeTransport(run);
    },
    cleanup(run, step) {
      if (step === 'channel') closeTransport(run);
    },
    snapshot() {
      return { peerBufferedAmount: transport?.bufferedAmount ?? 0 };
    },
  };
}
