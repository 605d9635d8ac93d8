// The per-session owner in window "main": one session runtime and its child windows.
// It renders nothing; the owner reads the handle it publishes. The logic lives in
// `ConnectionEngine`; this component feeds it the owner's inputs on every render.
import { useEffect, useRef } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import type { Session } from '../online/client';
import { readControllerPreference, saveControllerPreference } from '../viewer/controllerPreferences';
import { sharedBarsDoor, useFloatingControlsOwner } from '../viewer/useFloatingControlsOwner';
import {
  ConnectionEngine,
  type ConnectionCallbacks,
  type ConnectionHandle,
  type ConnectionInputs,
  type ConnectionProfile,
  type EngineDoors,
  type Message,
  type RuntimeView,
  type SessionOperations,
  type SharedBarsDoor,
} from './connectionEngine';
import type { SessionClient, SessionTools, SessionUsage } from './sessionRuntime';
import type { FrameOperations } from './sessionFramesTool';
import { requestChatPanel, useSessionConversation } from '../tools/chatDesk';
import { EMPTY_CHAT_VIEW, type ChatView } from '../tools/sessionChat';
import { useRemote, type RemoteHandle } from './useRemote';
import type { PickedFile } from '../files/fileTransfer';
import { OPEN_TRANSFERS_EVENT, type OpenTransfersDetail } from '../files/requestTransferPanel';
import { requestPrinterPanel, usePrinterPanelOwner } from '../tools/PrinterPanel';
import type { PrinterView } from '../tools/sessionPrinters';

export type { ConnectionHandle } from './connectionEngine';

export interface ConnectionRuntimeProps {
  client: SessionClient | null;
  login: { id: string } | null;
  session: Session | null;
  leaseDeadline: number;
  locallyAllowed: boolean;
  /** False while the application closes. */
  enabled: boolean;
  selected: boolean;
  nativeReady: boolean;
  hostOnly?: boolean;
  recovering?: boolean;
  onTransportStopped?: (sessionId: string, reason: string) => void;
  closing: boolean;
  nativeCloseAllowed: boolean;
  dismissed: ReadonlySet<string>;
  liveSessions: readonly Session[];
  stop: (sessionId: string, reason: string) => void;
  setError: (code: string) => void;
  onSelect: (sessionId: string) => void;
  onReveal: (sessionId: string) => void;
  publish: (sessionId: string, handle: ConnectionHandle | null) => void;
  openChat?: (sessionId: string) => void;
  openPrinters?: (sessionId: string) => void;
  /** The session tools plugged into the runtime, and the operations they offer the windows. */
  tools?: SessionTools;
  operations?: Partial<SessionOperations>;
  usage?: SessionUsage;
  /** Where the shared bars take their part; the window's floating controls unless given. */
  bars?: SharedBarsDoor;
  /** Window sizes, keyboard lease and permission gates of the owner; the defaults otherwise. */
  profile?: ConnectionProfile;
  /** The controller's exchange toggles start all on and are not stored (a LAN session's preferences). */
  freshToggles?: boolean;
}

const pageClock = {
  now: () => performance.now(),
  setTimeout: (run: () => void, ms: number) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer: unknown) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  setInterval: (run: () => void, ms: number) => globalThis.setInterval(run, ms),
  clearInterval: (timer: unknown) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
};

export function broadcastChannel(name: string, onMessage: (message: Message) => void) {
  if (typeof BroadcastChannel !== 'function') return { post: () => undefined, close: () => undefined };
  const channel = new BroadcastChannel(name);
  channel.onmessage = (event: MessageEvent) => onMessage(event.data as Message);
  return {
    post: (message: Message) => {
      try {
        channel.postMessage(message);
      } catch {
        // A closed channel or a value that cannot be cloned: nothing to deliver.
      }
    },
    close: () => channel.close(),
  };
}

// The transfer window's requests, as they arrive on the indicator channel, turned into
// the file engine's calls.
export function fileRequests(remote: () => RemoteHandle | null): Partial<SessionOperations> {
  const files = (m: Message): PickedFile[] => (Array.isArray(m.files) ? (m.files as unknown[]).filter(isPickedFile) : []);
  return {
    sendFiles: (m) => void remote()?.sendFiles(files(m)).catch(swallow),
    acceptFile: (m) => void remote()?.acceptFile(m.overwriteExisting === true).catch(swallow),
    rejectFile: () => remote()?.rejectFile(),
    cancelFileTransfer: () => remote()?.cancelFileTransfer(),
    dismissFileTransfer: (batchId) => remote()?.dismissFileTransfer(batchId),
    resolveFileConflict: (m) =>
      void remote()
        ?.resolveFileConflict(typeof m.choice === 'string' ? m.choice : 'cancel', typeof m.name === 'string' ? m.name : undefined)
        .catch(swallow),
  };
}

const swallow = () => undefined;

function isPickedFile(value: unknown): value is PickedFile {
  return typeof Blob === 'function' && value instanceof Blob && typeof (value as Partial<PickedFile>).name === 'string';
}

function inputsOf(props: ConnectionRuntimeProps): ConnectionInputs {
  const id = props.session?.id;
  return {
    loginId: props.login?.id ?? null,
    session: props.session,
    leaseDeadline: props.leaseDeadline,
    enabled: props.enabled,
    selected: props.selected,
    nativeReady: props.nativeReady,
    hostOnly: props.hostOnly,
    recovering: props.recovering ?? false,
    closing: props.closing,
    nativeCloseAllowed: props.nativeCloseAllowed,
    dismissed: props.dismissed,
    otherSessionsLive: props.liveSessions.some((s) => s.id !== id && (s.state === 'active' || s.state === 'pending')),
    resourcesOnly: props.client?.resourcesOnly === true,
  };
}

function callbacksOf(props: ConnectionRuntimeProps): ConnectionCallbacks {
  return {
    stop: props.stop,
    setError: props.setError,
    onSelect: props.onSelect,
    onReveal: props.onReveal,
    publish: props.publish,
    openChat: props.openChat ?? requestChatPanel,
    openPrinters: props.openPrinters ?? requestPrinterPanel,
  };
}

/** The controller's frame operations as the session windows reach them. */
function frameOperations(frames: FrameOperations | null): Partial<SessionOperations> {
  if (!frames) return {};
  return {
    acknowledgeFrame: (sequence, observed, decoded) => frames.acknowledgeFrame(sequence, observed, decoded),
    changeMonitor: (displayId) => frames.changeMonitor(displayId),
    changeMonitorFollow: (enabled) => frames.changeMonitorFollow(enabled),
    changeProfile: (profile) => frames.changeProfile(profile),
    changeCursorVisibility: (visible) => frames.changeCursorVisibility(visible),
    refreshFrame: () => frames.refreshFrame(),
  };
}

export function ConnectionRuntime(props: ConnectionRuntimeProps): null {
  const { locale, t } = useI18n();
  const latest = useRef({ props, locale, t });
  latest.current = { props, locale, t };
  const engineRef = useRef<ConnectionEngine | null>(null);

  const remoteRef = useRef<RemoteHandle | null>(null);
  if (!engineRef.current) {
    const runtime: RuntimeView = {
      snapshot: () => remoteRef.current!.runtime.snapshot(),
      operations: () => ({
        sendInput: (event, precise, observed) => remoteRef.current!.runtime.sendInput(event, precise, observed),
        sendShellFiles: (requestId) => remoteRef.current!.sendShellFiles(requestId),
        setAudioEnabled: (enabled) => remoteRef.current!.setAudioEnabled(enabled),
        changeWallpaperVisibility: (visible) => remoteRef.current!.changeWallpaperVisibility(visible),
        ...frameOperations(remoteRef.current!.frames),
        ...fileRequests(() => remoteRef.current),
        ...latest.current.props.operations,
      }),
      shutdown: () => remoteRef.current!.runtime.shutdown(),
    };
    const doors: EngineDoors = {
      shell: shell(),
      clock: pageClock,
      openChannel: broadcastChannel,
      inShell: inShell(),
      locale: () => latest.current.locale,
      text: (key) => latest.current.t(key),
      loadToggles: () =>
        props.freshToggles
          ? { text: true, image: true, file: true }
          : {
              text: readControllerPreference('clipboardText'),
              image: readControllerPreference('clipboardImage'),
              file: readControllerPreference('fileTransfer'),
            },
      saveToggle: (name, value) => {
        if (props.freshToggles) return;
        saveControllerPreference(name === 'text' ? 'clipboardText' : name === 'image' ? 'clipboardImage' : 'fileTransfer', value);
      },
      bars: props.bars ?? sharedBarsDoor,
      profile: props.profile,
    };
    engineRef.current = new ConnectionEngine(doors, runtime, callbacksOf(props), inputsOf(props));
  }
  const engine = engineRef.current;

  const recovering = props.recovering ?? false;
  const session = props.session;
  // The shared bars list the session while it is active here with a role.
  const loginId = props.login?.id ?? null;
  const role =
    session && loginId && session.hostLoginId !== session.controllerLoginId
      ? session.hostLoginId === loginId
        ? 'host'
        : session.controllerLoginId === loginId
          ? 'controller'
          : null
      : null;
  useFloatingControlsOwner(
    session?.id,
    props.bars === undefined && props.enabled && !props.closing && session?.state === 'active' && role !== null && !props.dismissed.has(session.id),
    role === 'host',
    (id) => latest.current.props.onSelect(id),
  );
  const remote = useRemote({
    client: props.client,
    login: props.login,
    session: props.enabled && !recovering ? session : null,
    locallyAllowed: props.enabled && props.locallyAllowed,
    leaseDeadline: props.leaseDeadline,
    clipboardModes: engine.clipboardModes(inputsOf(props)),
    onStopped: (id, reason) => (latest.current.props.onTransportStopped ?? latest.current.props.stop)(id, reason),
    inputAllowed: session?.state === 'active' && session.inputAllowed !== false,
    tools: props.tools,
    usage: props.usage,
    onAudio: (chunk) => engine.audio(chunk),
  });
  remoteRef.current = remote;
  usePrinterPanelOwner(
    props.enabled ? (session ?? null) : null,
    props.login?.id ?? null,
    props.leaseDeadline,
    (remote.snapshot.printers as PrinterView | undefined) ?? null,
    remote.printers,
  );
  const chatView = (remote.snapshot.chat as ChatView | undefined) ?? EMPTY_CHAT_VIEW;
  useSessionConversation(props.enabled ? session : null, props.login, chatView, remote.sendChat, remote.readChat, remote.clearChat);

  // A remount (React's strict mode plays one) brings the same engine back.
  useEffect(() => {
    engine.revive();
    return () => void engine.dispose();
  }, [engine]);
  useEffect(() => {
    engine.update(inputsOf(props), callbacksOf(props));
  });
  // Any view of this session may ask for its transfer window.
  useEffect(() => {
    const open = (event: Event) => {
      const id = (event as CustomEvent<Partial<OpenTransfersDetail> | null>).detail?.id;
      if (typeof id === 'string') engine.showTransfers(id);
    };
    window.addEventListener(OPEN_TRANSFERS_EVENT, open);
    return () => window.removeEventListener(OPEN_TRANSFERS_EVENT, open);
  }, [engine]);
  return null;
}
