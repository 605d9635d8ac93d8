// The service's origins. They are settings of the build, never taken from stored
// preferences, peer data or a redirect. The hosts below are reserved names: nothing
// is dialled until real hosts are configured.

/** The two service origins in their fixed order: primary, then secondary. */
export const VELTO_SERVERS: readonly string[] = Object.freeze(['https://s1.velto.invalid', 'https://s2.velto.invalid']);
export const DEFAULT_SERVER: string = VELTO_SERVERS[0]!;
/** The older service origin, accepted only where a saved host credential names it. */
export const LEGACY_SERVER = 'https://legacy.velto.invalid';
/** The service's public web origin (legal manifest, saved account credentials). */
export const PUBLIC_WEB_ORIGIN = 'https://velto.invalid';
