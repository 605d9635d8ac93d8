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
import { peerTransportTool } from '../transport/peerTransportTool';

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
}

export interface RemoteHandle extends FileOperations {
  snapshot: RuntimeSnapshot;
  runtime: SessionRuntime;
  sendInput: (event: Record<string, unknown>, precise?: boolean, observed?: { displayId: string; streamGeneration: string } | null) => boolean;
  shutdown: () => Promise<void>;
  /** The running printer bridge's operations (nothing happens without one). */
  printers: PrinterOperations;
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
  const files = new FileTransfer({
    doors: {
      routes: () => all.transport?.fileRoutes?.() ?? null,
      diagnostics: () => all.diagnostics?.collector?.() ?? null,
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
  if (!runtimeRef.current) {
    // The peer transport is always plugged in; it stays on the relay where the web view has no WebRTC.
    // So is the printer bridge, which starts only when the peer announces printing.
    const { tools, files } = withFileTransfer(
      { transport: peerTransportTool(), printers: sessionPrintersTool(), ...options.tools },
      options.fileDoors,
    );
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
    shutdown: () => runtime.shutdown(),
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
