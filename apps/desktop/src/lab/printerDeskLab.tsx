// The printer desk on the lab page. Window "main" holds two sessions of this device,
// one as host and one as controller, whose printer bridges are wired to each other and
// answer the printer commands from a small in-page spool, or, in the shell, the native
// printer sharing itself; the desk window is the real "/?printers=desk" page. A test
// reads what the bridges were asked to do and what they said to each other.
import '../styles.css';
import { useEffect } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, type Locale } from '../i18n';
import { shell } from '../lib/shell';
import type { Session } from '../v2/online/client';
import { PrinterDesk } from '../v2/tools/PrinterDesk';
import { requestPrinterPanel } from '../v2/tools/PrinterPanel';
import { printerRegistry } from '../v2/tools/printerDesk';
import { base64Bytes, SessionPrinters, type SharedPrinter } from '../v2/tools/sessionPrinters';

export const HOST_SESSION = '5e55a0f1-0000-4000-8000-000000000001';
export const CONTROLLER_SESSION = '5e55a0f1-0000-4000-8000-000000000002';
const LOCAL: SharedPrinter[] = [
  { id: 'a0a0a0a0-0000-4000-8000-000000000001', name: 'Front desk laser' },
  { id: 'a0a0a0a0-0000-4000-8000-000000000002', name: 'Label printer' },
];

/** The printer commands each side was asked, in order. */
export const calls: { side: string; command: string; args: Record<string, unknown> }[] = [];
/** The printer messages between the two bridges, chunks without their data. */
export const messages: { from: string; type: string; fields: Record<string, unknown> }[] = [];
let root: Root | null = null;
const bridges: SessionPrinters[] = [];
const byRole: Partial<Record<'host' | 'controller', SessionPrinters>> = {};

function session(id: string, peer: string, lan: boolean): Session {
  const now = Date.now();
  return {
    id,
    hostLoginId: id === HOST_SESSION ? 'self' : 'peer',
    controllerLoginId: id === HOST_SESSION ? 'peer' : 'self',
    mode: lan ? 'lan' : 'online',
    state: 'active',
    reason: null,
    createdAt: now,
    expiresAt: now + 3_600_000,
    hostDevice: { id: 'device-host', name: id === HOST_SESSION ? 'This computer' : peer },
    controllerDevice: { id: 'device-controller', name: id === HOST_SESSION ? peer : 'This computer' },
  } as Session;
}

function nativeSide(side: string, local: SharedPrinter[]) {
  const installed = new Set<string>();
  return async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ side, command, args });
    switch (command) {
      case 'list_local_printers':
        return local as T;
      case 'get_platform_info':
        return 'linux' as T;
      case 'set_printer_session':
        return (args.active ? local.filter((p) => (args.sharedIds as string[]).includes(p.id)) : []) as T;
      case 'list_print_jobs':
        return [] as T;
      case 'install_peer_printers':
        for (const p of args.printers as SharedPrinter[]) installed.add(p.id);
        return (args.printers as unknown[]).length as T;
      case 'sync_peer_printers':
        for (const id of [...installed]) if (!(args.keepIds as string[]).includes(id)) installed.delete(id);
        return null as T;
      default:
        return null as T;
    }
  };
}

/** Its effect runs after the desk's own, so the desk listens once it ran. */
function Mounted({ done }: { done: () => void }) {
  useEffect(done, [done]);
  return null;
}

/** The shell's own printer commands, recorded. */
function shellSide(side: string) {
  return <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ side, command, args });
    return shell().invoke<T>(command, args);
  };
}

/** Mounts the desk in window "main"; resolves once it listens for open requests. */
export function mountMain(options: { locale?: Locale; native?: boolean } = {}): Promise<void> {
  calls.length = 0;
  messages.length = 0;
  const deadline = performance.now() + 3_600_000;
  const sessions = {
    host: session(HOST_SESSION, 'Reception PC', false),
    controller: session(CONTROLLER_SESSION, 'Accounting laptop', true),
  };
  const made: Record<string, SessionPrinters> = {};
  const register = (key: 'host' | 'controller') => {
    const bridge = made[key]!;
    printerRegistry.set(sessions[key].id, {
      session: sessions[key],
      selfId: 'self',
      deadline,
      view: bridge.view(),
      share: (ids) => bridge.setShared(ids),
      install: (id) => bridge.install(id),
      remove: () => bridge.remove(),
    });
  };
  for (const key of ['host', 'controller'] as const) {
    const other = key === 'host' ? 'controller' : 'host';
    made[key] = new SessionPrinters({
      sessionId: sessions[key].id,
      role: key,
      authorised: () => true,
      deadline: () => deadline,
      buffered: () => 0,
      send: (type, fields) => {
        const { data, ...rest } = fields;
        messages.push({ from: key, type, fields: typeof data === 'string' ? { ...rest, bytes: base64Bytes(data) } : rest });
        queueMicrotask(() => made[other]?.handle({ ...fields, type }));
        return true;
      },
      changed: () => register(key),
      invoke: options.native ? shellSide(key) : nativeSide(key, key === 'host' ? LOCAL : []),
      now: () => performance.now(),
    });
    bridges.push(made[key]!);
    byRole[key] = made[key];
  }
  register('host');
  register('controller');
  let element = document.getElementById('lab-view');
  if (!element) {
    element = document.createElement('div');
    element.id = 'lab-view';
    document.body.append(element);
  }
  root = createRoot(element);
  const target = root;
  return new Promise((done) =>
    target.render(
      <I18nProvider initialLocale={options.locale}>
        <PrinterDesk />
        <Mounted done={done} />
      </I18nProvider>,
    ),
  );
}

export function open(id?: string): void {
  requestPrinterPanel(id);
}

/** Shares the named local printers of a side, as the desk's check boxes do. */
export function share(side: 'host' | 'controller', names: string[]): boolean {
  const bridge = byRole[side];
  return !!bridge && bridge.setShared(bridge.view().local.filter((p) => names.includes(p.name)).map((p) => p.id));
}

/** Adds every printer the peer offers to a side's Print menu. */
export function install(side: 'host' | 'controller'): Promise<void> {
  const bridge = byRole[side];
  if (!bridge) return Promise.reject(new Error('not mounted'));
  return bridge.install();
}

/** A bridge's view: "host" or "controller". */
export function view(side: 'host' | 'controller') {
  return byRole[side]?.view() ?? null;
}

export async function unmount(): Promise<void> {
  root?.unmount();
  root = null;
  await Promise.all(bridges.splice(0).map((b) => b.close()));
}
