// The service's addresses, one setting for the native build and the front end:
// service-origins.json holds a "release" block (reserved names: nothing is dialled
// until real hosts are given) and a "pages" block, whose servers are the stand-in's
// fixed loopback ports of the page tests. The build picks a block by its Vite mode.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

export interface ServiceOrigins {
  primary: string;
  secondary: string;
  web: string;
  legacy: string;
  update: string;
  crashReports: string;
  aboutDeveloper: string;
  aboutWebsite: string;
  aboutEmail: string;
  aboutDownloads: string;
  stun: string;
}

export type OriginsBlock = 'release' | 'pages';

const KEYS: (keyof ServiceOrigins)[] = [
  'primary',
  'secondary',
  'web',
  'legacy',
  'update',
  'crashReports',
  'aboutDeveloper',
  'aboutWebsite',
  'aboutEmail',
  'aboutDownloads',
  'stun',
];

export const SERVICE_ORIGINS_FILE = resolve(import.meta.dirname, 'service-origins.json');

export function blockOfMode(mode: string): OriginsBlock {
  return mode === 'pages' ? 'pages' : 'release';
}

/** Reads one block, refusing a missing, extra or non-text key so a typo cannot ship. */
export function readServiceOrigins(block: OriginsBlock, file = SERVICE_ORIGINS_FILE): ServiceOrigins {
  const all = JSON.parse(readFileSync(file, 'utf8')) as Record<string, Record<string, unknown>>;
  const values = all[block];
  if (typeof values !== 'object' || values === null) throw new Error(`${file}: no block "${block}"`);
  const extra = Object.keys(values).filter((k) => !KEYS.includes(k as keyof ServiceOrigins));
  if (extra.length > 0) throw new Error(`${file}: unknown keys in "${block}": ${extra.join(', ')}`);
  const out = {} as ServiceOrigins;
  for (const key of KEYS) {
    const value = values[key];
    if (typeof value !== 'string' || value === '') throw new Error(`${file}: "${block}.${key}" must be a non-empty text`);
    out[key] = value;
  }
  return out;
}

function originOf(url: string): string {
  return new URL(url).origin;
}

/**
 * The shell's content-security policy for a block, built by the native shell's rules:
 * the IPC scheme, the three service servers over HTTPS and secure WebSockets, the web
 * site over HTTPS, any loopback port over plain HTTP. The page-test block's servers are
 * plain loopback origins; each adds itself and its own `ws:` source so the stand-in's
 * sockets are reachable, and nothing else on loopback is (the native shell builds the
 * same text from the same block).
 */
export function contentSecurityPolicy(origins: ServiceOrigins, extraConnect: string[] = []): string {
  const connect: string[] = ["'self'", 'velto-ipc://localhost'];
  const add = (source: string) => {
    if (!connect.includes(source)) connect.push(source);
  };
  for (const url of [origins.web, origins.primary, origins.secondary]) {
    const origin = originOf(url);
    if (!origin.startsWith('https://')) continue;
    add(origin);
    add('wss://' + origin.slice('https://'.length));
  }
  const site = originOf(origins.web);
  if (site.startsWith('https://')) add(site);
  add('http://127.0.0.1:*');
  for (const url of [origins.primary, origins.secondary, origins.web, origins.legacy]) {
    const origin = originOf(url);
    if (!origin.startsWith('http://127.0.0.1:')) continue;
    add(origin);
    add('ws://' + origin.slice('http://'.length));
  }
  for (const source of extraConnect) add(source);
  return (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
    "font-src 'self' data:; media-src 'self' data: blob:; worker-src 'self' blob:; connect-src " +
    connect.join(' ') +
    "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'"
  );
}
