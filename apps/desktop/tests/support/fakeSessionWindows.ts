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
