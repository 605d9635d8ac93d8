export { startControlServer, SERVER_NAMES } from './index.mjs';
export type { ControlServer, ControlServerOptions, ServerName } from './index.mjs';
