// The session runtime bound to a view's lifetime: one `SessionRuntime` per mounted view,
// fed the view's inputs on every render. A change of a start input restarts the run
// after the previous clean-up; the view's end cleans the run up. The snapshot is read
// through the runtime's change notifications.
import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import type { Session } from '../online/client';
import {
  SessionRuntime,
  type ClipboardModes,
  type RuntimeSnapshot,
  type SessionClient,
  type SessionTools,
  type SessionUsage,
} from './sessionRuntime';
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
}

export interface RemoteHandle {
  snapshot: RuntimeSnapshot;
  runtime: SessionRuntime;
  sendInput: (event: Record<string, unknown>) => boolean;
  shutdown: () => Promise<void>;
}

export function useRemote(options: UseRemoteOptions): RemoteHandle {
  const latest = useRef(options);
  latest.current = options;
  const listeners = useRef(new Set<() => void>());
  const cached = useRef<RuntimeSnapshot | null>(null);
  const runtimeRef = useRef<SessionRuntime | null>(null);
  if (!runtimeRef.current) {
    runtimeRef.current = new SessionRuntime({
      // The newest callback, not the first render's.
      onStopped: (id, reason) => latest.current.onStopped(id, reason),
      onChange: (snapshot) => {
        cached.current = snapshot;
        for (const listener of listeners.current) listener();
      },
      // The peer transport is always plugged in; it stays on the relay where the web view has no WebRTC.
      tools: { transport: peerTransportTool(), ...options.tools },
      usage: options.usage,
    });
  }
  const runtime = runtimeRef.current;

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
    sendInput: (event) => runtime.sendInput(event),
    shutdown: () => runtime.shutdown(),
  };
}
