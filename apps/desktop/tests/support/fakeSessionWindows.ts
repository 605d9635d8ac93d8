// The native commands the connection runtime calls, as this platform answers them:
// `foreground_remote_window` brings an existing viewer window forward (window "main"
// only, a "remote-" + UUID label), the two controller-keyboard commands refuse, and
// `open_received_folder` records the folder it would open.
import { NativeError, type NativeTable } from './nativeTable';

const REMOTE_LABEL = /^remote-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const SESSION_ID = /^[A-Za-z0-9_-]{1,128}$/;

export interface SessionWindowCommands {
  /** Folders `open_received_folder` was asked to open, in order. */
  readonly opened: string[];
}

export function defineSessionWindowCommands(table: NativeTable, windowExists: (label: string) => boolean): SessionWindowCommands {
  const opened: string[] = [];
  table.define('foreground_remote_window', ({ args, label }) => {
    const target = args.text('label');
    if (label !== 'main' || !REMOTE_LABEL.test(target)) throw new NativeError('permission_denied');
    if (!windowExists(target)) throw new NativeError('window_unavailable');
    return true;
  });
  table.define('set_controller_keyboard_session', ({ args, label }) => {
    args.text('sessionId');
    args.text('role');
    args.boolean('active');
    args.boolean('keyboardAllowed');
    args.unsigned('leaseMs');
    throw new NativeError(
      label === 'main' ? 'Native Controller keyboard routing is Windows only' : 'Controller keyboard authorization requires the main window',
    );
  });
  table.define('get_controller_keyboard_status', ({ args, label }) => {
    const id = args.text('sessionId');
    throw new NativeError(
      label === 'main' && SESSION_ID.test(id)
        ? 'Native Controller keyboard diagnostics are Windows only'
        : 'Controller keyboard diagnostics require the main window',
    );
  });
  table.define('open_received_folder', ({ args }) => {
    opened.push(args.text('path'));
    return null;
  });
  return { opened };
}

const SESSION_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const PASSIVE_LABELS = new Set(['controls-shared', 'indicator-shared', 'connections-shared']);

/** What the fake display records of a window the shared bars command. */
export interface BarWindowRecord {
  parent: string | null;
  alwaysOnTop: boolean;
}

/**
 * The commands of the shared bars as this platform answers them: `attach_session_controls`
 * makes the controller bar transient for the session's viewer and keeps it above (window
 * "main" only; "controls_window_unavailable" without both windows), and
 * `show_passive_session_window` answers false, so the shell's own show and hide apply.
 */
export function defineFloatingBarCommands(table: NativeTable, windowOf: (label: string) => BarWindowRecord | undefined): { attached: string[] } {
  const attached: string[] = [];
  table.define('attach_session_controls', ({ args, label }) => {
    const id = args.text('sessionId');
    if (label !== 'main' || !SESSION_UUID.test(id)) throw new NativeError('controls_window_unavailable');
    const remote = windowOf(`remote-${id}`);
    const controls = windowOf('controls-shared');
    if (!remote || !controls) throw new NativeError('controls_window_unavailable');
    controls.parent = `remote-${id}`;
    controls.alwaysOnTop = true;
    attached.push(id);
    return null;
  });
  table.define('show_passive_session_window', ({ args, label }) => {
    const target = args.text('label');
    args.boolean('visible');
    if (label !== 'main' || !PASSIVE_LABELS.has(target)) throw new NativeError('permission_denied');
    return false;
  });
  return { attached };
}
