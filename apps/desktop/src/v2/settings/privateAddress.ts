// Private IPv4 addresses as LAN mode accepts them: written canonically (four decimal
// octets, no leading zeros, a lone "0" allowed) and inside one of the private or
// link-local blocks.

const CANONICAL = /^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$/;

function octets(text: unknown): [number, number, number, number] | null {
  if (typeof text !== 'string') return null;
  const m = CANONICAL.exec(text);
  if (!m) return null;
  const parts = [Number(m[1]), Number(m[2]), Number(m[3]), Number(m[4])] as [number, number, number, number];
  return parts.every((n) => n <= 255) ? parts : null;
}

/** True for a canonical address in 10/8, 172.16/12, 192.168/16 or 169.254/16. */
export function isPrivateAddress(text: unknown): text is string {
  const o = octets(text);
  if (!o) return false;
  const [a, b] = o;
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

/** The first three octets and a dot ("192.168.1."), or "" for an address that is not valid. */
export function privateAddressPrefix(text: unknown): string {
  if (!isPrivateAddress(text)) return '';
  return text.slice(0, text.lastIndexOf('.') + 1);
}
