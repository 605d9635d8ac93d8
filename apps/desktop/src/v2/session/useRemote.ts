// The session runtime bound to a view's lifetime: one `SessionRuntime` per mounted view,
// fed the view's inputs on every render. A change of a start input restarts the run
// after the previous clean-up; the view's end cleans the run up. The snapshot is read
// through the runtime's change notifications.
import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import { FileTransfer, fileOperations, type FileOperations, type FileTransferDoors } from '../files/fileTransfer';
import type { Session } from '../online/client';
import {
  SessionRuntime,
  type ClipboardModes,
  type RuntimeSnapshot,
  type SessionClient,
  type SessionTools,
  type SessionUsage,
} from './sessionRuntime';
import { sessionPrintersTool, type SessionPrinters } from '../tools/sessionPrinters';
import type { PrinterOperations } from '../tools/printerDesk';
import { sessionChatTool } from '../tools/sessionChat';
import { peerTransportTool } from '../transport/peerTransportTool';
import { SessionFrames, type FrameOperations } from './sessionFramesTool';
import { SessionInput } from './sessionInput';
import { ClipboardExchange } from '../tools/clipboardExchange';
import { remoteAudioTool, type AudioChunk, type RemoteAudioTool } from '../tools/remoteAudio';
import { remoteWallpaperTool, type RemoteWallpaperTool } from '../tools/remoteWallpaper';

export interface UseRemoteOptions {
  client: SessionClient | null;
  login: { id: string } | null;
  session: Session | null;
  locallyAllowed: boolean;
  leaseDeadline: number;
  clipboardModes: ClipboardModes;
  onStopped: (sessionId: string, reason: string) => void;
  inputAllowed?: boolean;
  tools?: SessionTools;
  usage?: SessionUsage;
  /** Doors of the file transfer engine the hook makes when `tools` brings none (diagnostics, history, clock). */
  fileDoors?: Partial<FileTransferDoors>;
  /** The controller's audio chunks while it wants audio, for the viewer window's player. */
  onAudio?: (chunk: AudioChunk) => void;
}

export interface RemoteHandle extends FileOperations {
  snapshot: RuntimeSnapshot;
  runtime: SessionRuntime;
  sendInput: (event: Record<string, unknown>, precise?: boolean, observed?: { displayId: string; streamGeneration: string } | null) => boolean;
  /** The controller's frame operations; null when the tools bring frames of their own. */
  frames: FrameOperations | null;
  shutdown: () => Promise<void>;
  /** The running printer bridge's operations (nothing happens without one). */
  printers: PrinterOperations;
  sendChat: (text: string) => boolean;
  readChat: () => void;
  clearChat: () => void;
  /** The controller's opt-in or opt-out of the host's sound (ignored in LAN mode). */
  setAudioEnabled: (enabled: boolean) => void;
  /** The controller's wish to see the host's wallpaper. */
  changeWallpaperVisibility: (visible: boolean) => void;
}

/**
 * The session's tools with a file transfer engine: the one `tools` brings, else a new
 * one that reaches the file routes through the peer transport tool and records its
 * diagnostics in the diagnostics tool's collector.
 */
export function withFileTransfer(tools: SessionTools | undefined, doors?: Partial<FileTransferDoors>): { tools: SessionTools; files: FileTransfer } {
  const given = tools?.files;
  if (given instanceof FileTransfer) return { tools: tools!, files: given };
  const all: SessionTools = { ...tools };
  // The clipboard exchange of the same tools, reached through the engine's current run.
  const exchange = () => {
    const clipboard = all.clipboard;
    const run = files.activeRun;
    return clipboard instanceof ClipboardExchange && run ? { clipboard, run } : null;
  };
  const files: FileTransfer = new FileTransfer({
    doors: {
      routes: () => all.transport?.fileRoutes?.() ?? null,
      diagnostics: () => all.diagnostics?.collector?.() ?? null,
      pauseClipboard: () => {
        const e = exchange();
        e?.clipboard.setPaused(e.run, true);
      },
      resumeClipboard: () => {
        const e = exchange();
        e?.clipboard.setPaused(e.run, false);
      },
      clipboardImageBaseline: (sequence) => {
        const e = exchange();
        e?.clipboard.fileSaved(e.run, sequence);
      },
      ...doors,
    },
  });
  all.files = files;
  return { tools: all, files };
}

export function useRemote(options: UseRemoteOptions): RemoteHandle {
  const latest = useRef(options);
  latest.current = options;
  const listeners = useRef(new Set<() => void>());
  const cached = useRef<RuntimeSnapshot | null>(null);
  const runtimeRef = useRef<SessionRuntime | null>(null);
  const filesRef = useRef<FileOperations | null>(null);
  const printersRef = useRef<PrinterOperations | null>(null);
  const framesRef = useRef<FrameOperations | null>(null);
  if (!runtimeRef.current) {
    // The peer transport, the frames, the input, the chat and the printer bridges are always plugged in; the transport
    // stays on the relay where the web view has no WebRTC, and the printer bridge starts only
    // when the peer announces printing.
    const plugged: SessionTools = {
      transport: peerTransportTool(),
      frames: new SessionFrames(),
      // Without it the host drops every received input and the controller sends without back-pressure.
      input: new SessionInput(),
      printers: sessionPrintersTool(),
      chat: sessionChatTool(),
      audio: remoteAudioTool({ onChunk: (chunk) => latest.current.onAudio?.(chunk) }),
      wallpaper: remoteWallpaperTool(),
      ...options.tools,
    };
    plugged.clipboard ??= new ClipboardExchange({
      // The diagnostics tool's collector takes the "clipboard" stage as well as the file stages.
      diagnostics: () => (plugged.diagnostics?.collector?.() as unknown as { record(stage: 'clipboard', details: { code: string }): unknown } | null) ?? null,
    });
    const { tools, files } = withFileTransfer(plugged, options.fileDoors);
    framesRef.current = tools.frames instanceof SessionFrames ? tools.frames : null;
    const printerTool = tools.printers as { bridge?: () => SessionPrinters | null } | undefined;
    const bridge = () => printerTool?.bridge?.() ?? null;
    printersRef.current = {
      share: (ids) => bridge()?.setShared(ids),
      install: (printerId) => bridge()?.install(printerId),
      remove: () => bridge()?.remove(),
    };
    const runtime = new SessionRuntime({
      // The newest callback, not the first render's.
      onStopped: (id, reason) => latest.current.onStopped(id, reason),
      onChange: (snapshot) => {
        cached.current = snapshot;
        for (const listener of listeners.current) listener();
      },
      tools,
      usage: options.usage,
    });
    runtimeRef.current = runtime;
    filesRef.current = fileOperations(files, () => runtime.current?.context ?? null);
  }
  const runtime = runtimeRef.current;
  const files = filesRef.current!;

  useEffect(() => {
    runtime.update({
      client: options.client,
      loginId: options.login?.id ?? null,
      session: options.session,
      locallyAllowed: options.locallyAllowed,
      leaseDeadline: options.leaseDeadline,
      clipboardModes: options.clipboardModes,
      inputAllowed: options.inputAllowed,
    });
  });

  useEffect(() => () => void runtime.shutdown(), [runtime]);

  const subscribe = useCallback((listener: () => void) => {
    listeners.current.add(listener);
    return () => void listeners.current.delete(listener);
  }, []);
  const read = useCallback(() => (cached.current ??= runtime.snapshot()), [runtime]);
  const snapshot = useSyncExternalStore(subscribe, read, read);

  return {
    snapshot,
    runtime,
    sendInput: (event, precise, observed) => runtime.sendInput(event, precise, observed),
    frames: framesRef.current,
    shutdown: () => runtime.shutdown(),
    sendChat: (text) => runtime.sendChat(text),
    readChat: () => runtime.readChat(),
    clearChat: () => runtime.clearChat(),
    setAudioEnabled: (enabled) => (runtime.options.tools?.audio as Partial<RemoteAudioTool> | undefined)?.setAudioEnabled?.(runtime.current?.context, enabled),
    changeWallpaperVisibility: (visible) =>
      (runtime.options.tools?.wallpaper as Partial<RemoteWallpaperTool> | undefined)?.changeWallpaperVisibility?.(runtime.current?.context, visible),
    sendFiles: files.sendFiles,
    sendShellFiles: files.sendShellFiles,
    acceptFile: files.acceptFile,
    rejectFile: files.rejectFile,
    resolveFileConflict: files.resolveFileConflict,
    cancelFileTransfer: files.cancelFileTransfer,
    dismissFileTransfer: files.dismissFileTransfer,
    printers: printersRef.current!,
  };
}
