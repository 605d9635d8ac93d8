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
import { DIRECT_ONLY, DirectFilesChild, FileRouteCoordinator, type FilePeerHooks, type FilePeerRoute } from './fileRouteCoordinator';
import { FileWssTransport, type FileSocket } from './fileWssTransport';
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
    canReceiveDirectBlocks: (transferId) => transport.canReceiveDirectBlocks(transferId),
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

/** What the file routes of one transport need from the run, its channel and the transport made for it. */
export interface FileRouteWiring {
  run: RunContext;
  channel: SessionChannel;
  features: SessionFeatures;
  /** The transport these routes belong to (set right after it is made). */
  transport: () => SessionPeerTransport | null;
  authorized: () => boolean;
  /** The routes are still the current transport's. */
  mine: () => boolean;
  iceServers: () => Promise<IceServer[]>;
  fileIceServers: () => Promise<IceServer[]>;
  signal: (payload: Record<string, unknown>) => void;
  createPeer: CreatePeer | null;
  doors?: Partial<PeerTransportDoors>;
}

/**
 * The file routes of an online transport: a route coordinator when the relay announces
 * `fileRouting` 1 and this role's file policy allows relayed routes (with the server's
 * files socket when the client can open one and the channel has a "files" codec),
 * else a single direct file peer.
 */
export function sessionFileRoutes(w: FileRouteWiring): PeerFileRoutes | null {
  const { run, channel } = w;
  if (!run.online) return null;
  const sessionId = run.sessionId;
  const policy = run.session().fileTransportPolicy?.[run.role];
  const makePeer = (route: FilePeerRoute, hooks: FilePeerHooks) =>
    new SessionPeerTransport({
      sessionId,
      role: run.role,
      authorized: w.authorized,
      permitted: (type) => peerPermitted(run, type),
      iceServers: w.iceServers,
      fileIceServers: w.fileIceServers,
      signal: w.signal,
      relay: () => {
        throw new Error('file_channel_closed');
      },
      receive: hooks.receive,
      status: hooks.status,
      fallback: () => undefined,
      secureCodec: channel.secureCodec ?? null,
      createPeer: w.createPeer,
      directFilesOnly: true,
      fileIceMode: route,
      peerName: () => {
        const session = run.session();
        const other = run.role === 'host' ? session.controllerDevice : session.hostDevice;
        return typeof other?.name === 'string' ? other.name : '';
      },
      doors: w.doors,
    });
  const status = (state: 'connecting' | 'ready' | 'unavailable' | 'busy', route: string | null) => {
    if (w.mine()) run.fileRouteStatus(state, route);
  };
  const fallback = () => {
    if (w.mine()) run.fileFallback();
  };
  const receive = (envelope: Record<string, unknown>) => {
    if (w.mine()) run.deliverFromPeer(envelope);
  };
  const routing = w.features.fileRouting === 1 && typeof policy === 'string' && policy !== DIRECT_ONLY;
  if (!routing) {
    return new DirectFilesChild({ makePeer: (hooks) => makePeer('direct', hooks), status, fallback, receive });
  }
  const openFiles = run.client.openFileChannel?.bind(run.client);
  const fileCodec = channel.fileCodec;
  return new FileRouteCoordinator({
    sessionId,
    authorized: w.authorized,
    permitted: (type) => peerPermitted(run, type),
    policy,
    nextSequence: () => run.nextSequence(),
    makePeer,
    makeWss:
      openFiles && fileCodec
        ? (hooks) =>
            new FileWssTransport({
              sessionId,
              authorized: w.authorized,
              open: async () => (await openFiles(sessionId)) as unknown as FileSocket,
              codec: fileCodec,
              deliver: hooks.deliver,
              failed: hooks.failed,
              doors: w.doors,
            })
        : undefined,
    admitFileSocket: (envelope) => w.transport()?.admission.admitFileSocket(envelope) ?? { verdict: 'fatal', reason: 'session' },
    admitFileSocketSend: (payload) => w.transport()?.admission.admitSend(payload, 'wss') === true,
    relaySend: (payload) => {
      if (!w.authorized()) return false;
      if (payload.type === 'file_notice') return run.send('file_notice', { code: payload.code });
      const t = w.transport();
      if (!t || !t.admission.admitSend(payload, 'relay')) return false;
      run.relay(JSON.stringify({ type: 'data', sessionId, sequence: run.nextSequence(), payload }));
      return true;
    },
    status,
    fallback,
    receive,
    doors: w.doors,
  });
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

  const open = (run: RunContext, channel: SessionChannel, features: SessionFeatures) => {
    const sessionId = run.sessionId;
    const session = run.session();
    const authorized = () => run.authenticated() && run.live(channel);
    let made: SessionPeerTransport | null = null;
    const mine = () => made !== null && transport === made;
    const iceServers = async () =>
      iceServerList(await run.client.request(`/v2/sessions/${encodeURIComponent(sessionId)}/ice-servers`, 'POST', {}));
    const fileIceServers = async () =>
      iceServerList(await run.client.request(`/v2/sessions/${encodeURIComponent(sessionId)}/ice-servers`, 'POST', { purpose: 'files' }));
    const signal = (payload: Record<string, unknown>) => {
      if (!authorized()) return;
      const { type: _type, ...fields } = payload;
      run.send('rtc_signal', fields);
    };
    const fileRoutes = options.fileRoutes
      ? options.fileRoutes(run)
      : sessionFileRoutes({
          run,
          channel,
          features,
          transport: () => made,
          authorized,
          mine,
          iceServers,
          fileIceServers,
          signal,
          createPeer,
          doors: options.doors,
        });
    made = new SessionPeerTransport({
      sessionId,
      role: run.role,
      authorized,
      permitted: (type) => peerPermitted(run, type),
      iceServers,
      fileIceServers,
      signal,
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
      fileRoutes,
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
      open(run, channel, features);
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
