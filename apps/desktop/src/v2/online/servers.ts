// The service's built-in origins, settings of the build (service-origins.json, the
// block of the Vite mode): the two service servers in their fixed order, the older
// origin a saved host credential may still name, and the public web site.
import type { ServiceOrigins } from '../../../serviceOrigins';

declare const __VELTO_SERVICE_ORIGINS__: ServiceOrigins;

const ORIGINS: ServiceOrigins = __VELTO_SERVICE_ORIGINS__;

/** Primary, then secondary; the order is never taken from preferences, peers or a redirect. */
export const VELTO_SERVERS: readonly [string, string] = Object.freeze([ORIGINS.primary, ORIGINS.secondary]) as readonly [
  string,
  string,
];
export const DEFAULT_SERVER: string = VELTO_SERVERS[0];
export const LEGACY_SERVER: string = ORIGINS.legacy;
export const PUBLIC_WEB_ORIGIN: string = ORIGINS.web;
/** The download section of the web site, where a release can be fetched by hand. */
export const DOWNLOADS_PAGE: string = ORIGINS.aboutDownloads;
/** The host of the public STUN server (port 3478), used when the session has no ICE servers of its own. */
export const STUN_HOST: string = ORIGINS.stun;
