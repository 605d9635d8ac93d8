// The rules of the identities list, apart from its view: search text, filters, groups
// with their counts, and what a card's light and buttons say.
import type { ManagedIdentity } from './client';

export type IdentityFilter = 'all' | 'enabled' | 'online' | 'frozen' | 'connected';
export const IDENTITY_FILTERS: readonly IdentityFilter[] = ['all', 'enabled', 'online', 'frozen', 'connected'];

/** Lower case, compatibility-decomposed, combining marks gone, dotless i read as i. */
export function searchText(value: string): string {
  return value.toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '').replace(/ı/g, 'i');
}

export function matchesQuery(identity: ManagedIdentity, query: string): boolean {
  const terms = searchText(query).split(/\s+/).filter((t) => t !== '');
  if (terms.length === 0) return true;
  const text = searchText([identity.group ?? '', identity.name, identity.loginId, identity.username ?? '', identity.activeDevice ?? ''].join(' '));
  return terms.every((t) => text.includes(t));
}

const connectedCount = (i: ManagedIdentity) => i.activeConnections ?? 0;

/** Enabled, online, ready and not waiting to be authorised again. */
export function readyForAccess(i: ManagedIdentity): boolean {
  return i.enabled && i.online && i.ready && i.reauthRequired !== true;
}

export function matchesFilter(identity: ManagedIdentity, filter: IdentityFilter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'enabled':
      return identity.enabled;
    case 'online':
      return identity.online;
    case 'frozen':
      return !identity.enabled;
    case 'connected':
      return connectedCount(identity) > 0;
  }
}

export interface IdentityGroup {
  /** The trimmed group name; "" for the ungrouped ones. */
  key: string;
  /** The identities of the group that pass the query and filter. */
  shown: ManagedIdentity[];
  /** Over the whole group, regardless of filter: active / ready / enabled / all. */
  counts: [number, number, number, number];
}

/** Named groups in the locale's order, the ungrouped last; groups with nothing shown are left out. */
export function groupIdentities(identities: readonly ManagedIdentity[], query: string, filter: IdentityFilter, locale: string): IdentityGroup[] {
  const groups = new Map<string, ManagedIdentity[]>();
  for (const i of identities) {
    const key = (i.group ?? '').trim();
    const list = groups.get(key);
    if (list) list.push(i);
    else groups.set(key, [i]);
  }
  const collator = new Intl.Collator(locale);
  const keys = [...groups.keys()].filter((k) => k !== '').sort((a, b) => collator.compare(a, b));
  if (groups.has('')) keys.push('');
  const out: IdentityGroup[] = [];
  for (const key of keys) {
    const all = groups.get(key)!;
    const shown = all.filter((i) => matchesQuery(i, query) && matchesFilter(i, filter));
    if (shown.length === 0) continue;
    out.push({
      key,
      shown,
      counts: [all.filter((i) => connectedCount(i) > 0).length, all.filter(readyForAccess).length, all.filter((i) => i.enabled).length, all.length],
    });
  }
  return out;
}

export type IdentityLight = 'inactive' | 'offline' | 'connected' | 'online';

export function identityLight(i: ManagedIdentity): IdentityLight {
  if (!i.enabled) return 'inactive';
  if (!i.online) return 'offline';
  return connectedCount(i) > 0 ? 'connected' : 'online';
}

/** The catalog keys of a light's description, joined by " · " in the view. */
export function lightDescriptionKeys(i: ManagedIdentity): string[] {
  const keys = [
    i.enabled ? 'identity.subaccountEnabled' : 'identity.subaccountFrozen',
    i.online ? 'identity.subaccountOnline' : 'identity.offline',
    connectedCount(i) > 0 ? 'identity.subaccountConnected' : 'identity.subaccountNotConnected',
  ];
  if (i.reauthRequired) keys.push('identity.serviceReauthorizationRequired');
  return keys;
}

/** The id a card shows: the username, else the login id. */
export function identityShownId(i: ManagedIdentity): string {
  return i.username || i.loginId;
}

const CANCELLABLE = new Set(['queued', 'preparing', 'ready']);

export function updateCancellable(i: ManagedIdentity): boolean {
  return !!i.deviceUpdate?.canCancel && CANCELLABLE.has(i.deviceUpdate.phase);
}
