// The lab page of the page-test build: it loads the modules under test into a real
// page of the application's origin and puts them on `window.lab`, so a test drives them
// through `page.evaluate` against the stand-in server, the fake native side and the
// shell's content-security policy. Later modules add themselves to `LAB_MODULES`.
import { resolveLocale, translate } from '../i18n';
import * as shellModule from '../lib/shell';
import * as audit from '../v2/diagnostics/audit';
import * as historyModel from '../v2/diagnostics/historyModel';
import * as exportSessionReport from '../v2/diagnostics/exportSessionReport';
import * as reports from './reportLab';
import * as workspace from './workspaceLab';
import * as sessionAudit from '../v2/diagnostics/sessionAudit';
import * as sessionDiagnostics from '../v2/diagnostics/sessionDiagnostics';
import * as diagnostics from './diagnosticsLab';
import * as fileBatch from '../v2/files/fileBatch';
import * as fileBlocks from '../v2/files/fileBlocks';
import * as fileSend from './fileSendLab';
import * as fileReceive from './fileReceiveLab';
import * as accountSession from '../v2/online/accountSession';
import * as client from '../v2/online/client';
import * as relay from '../v2/online/relay';
import * as emailForm from './emailForm';
import * as account from './accountLab';
import * as identities from './identitiesLab';
import * as serverConnection from '../v2/online/serverConnection';
import * as servers from '../v2/online/servers';
import * as accessName from '../v2/settings/accessName';
import * as lanAddressBook from '../v2/settings/lanAddressBook';
import * as privateAddress from '../v2/settings/privateAddress';
import * as hostGrant from '../v2/session/hostGrant';
import * as hostInputBridge from '../v2/session/hostInputBridge';
import * as hostInputPermission from '../v2/session/hostInputPermission';
import * as hostInputQueue from '../v2/session/hostInputQueue';
import * as secureChannel from '../v2/session/secureChannel';
import * as sessionInput from '../v2/session/sessionInput';
import * as sessionRuntime from '../v2/session/sessionRuntime';
import * as peerTransport from '../v2/transport/peerTransport';
import * as peerTransportTool from '../v2/transport/peerTransportTool';
import * as fileDirectBlocks from '../v2/transport/fileDirectBlocks';
import * as fileWssTransport from '../v2/transport/fileWssTransport';
import { mountPeerSecurity } from './peerSecurityLab';
import { mountServerConnection } from './serverConnectionLab';
import * as settings from './settingsLab';
import * as viewer from './viewerLab';
import * as sessionWindows from './sessionWindowsLab';
import * as transfer from './transferLab';
import * as floatingBars from './floatingBarsLab';
import * as printerDesk from './printerDeskLab';
import * as chat from './chatLab';
import * as framePath from './framePathLab';
import * as clipboard from './clipboardLab';
import * as relayLab from './relayLab';
import * as sessionRuntimeLab from './sessionRuntimeLab';
import * as monitorTiles from '../v2/viewer/monitorTiles';
import * as viewportEngine from '../v2/viewer/viewportEngine';
import * as onlineDesk from './onlineDeskLab';
import * as audio from './audioLab';
import * as remoteAudio from '../v2/tools/remoteAudio';
import * as remoteWallpaper from '../v2/tools/remoteWallpaper';
import * as benchmark from './benchmarkLab';

export const LAB_MODULES = {
  benchmark,
  audio,
  remoteAudio,
  remoteWallpaper,
  shell: shellModule,
  servers,
  client,
  relay,
  relayLab,
  sessionRuntimeLab,
  serverConnection,
  accountSession,
  fileBatch,
  fileBlocks,
  fileSend,
  fileReceive,
  accessName,
  lanAddressBook,
  privateAddress,
  settings,
  secureChannel,
  sessionRuntime,
  peerTransport,
  peerTransportTool,
  fileDirectBlocks,
  fileWssTransport,
  audit,
  historyModel,
  exportSessionReport,
  reports,
  workspace,
  sessionAudit,
  sessionDiagnostics,
  i18n: { translate, resolveLocale },
  diagnostics,
  hostInputQueue,
  hostInputBridge,
  hostInputPermission,
  hostGrant,
  sessionInput,
  emailForm,
  account,
  identities,
  viewer,
  sessionWindows,
  transfer,
  floatingBars,
  printerDesk,
  chat,
  framePath,
  clipboard,
  monitorTiles,
  viewportEngine,
  onlineDesk,
} as const;

export type Lab = typeof LAB_MODULES & { ready: true };

declare global {
  interface Window {
    lab?: Lab;
  }
}

function render(root: HTMLElement): void {
  const locale = resolveLocale(navigator.language);
  document.documentElement.lang = locale.slice(0, 2);
  const heading = document.createElement('h1');
  heading.textContent = translate(locale, 'identity.appName');
  const list = document.createElement('ul');
  list.setAttribute('aria-label', 'lab');
  for (const name of Object.keys(LAB_MODULES)) {
    const item = document.createElement('li');
    item.textContent = name;
    list.append(item);
  }
  const origins = document.createElement('dl');
  for (const [term, value] of [
    ['primary', servers.VELTO_SERVERS[0]],
    ['secondary', servers.VELTO_SERVERS[1]],
    ['web', servers.PUBLIC_WEB_ORIGIN],
    ['legacy', servers.LEGACY_SERVER],
  ] as const) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    origins.append(dt, dd);
  }
  root.replaceChildren(heading, list, origins);
}

const root = document.getElementById('lab');
if (root) render(root);
// A view under test, mounted beside the module list when the page asks for it.
const params = new URLSearchParams(location.search);
if (params.get('view') === 'server-connection') {
  const view = document.createElement('div');
  view.id = 'lab-view';
  document.body.append(view);
  mountServerConnection(view, { auto: params.get('auto') === '1' });
}
if (params.get('view') === 'peer-security') {
  const view = document.createElement('div');
  view.id = 'lab-view';
  document.body.append(view);
  mountPeerSecurity(view);
}
if (params.get('view') === 'workspace') {
  const view = document.createElement('div');
  view.id = 'lab-view';
  document.body.append(view);
  const lang = params.get('lang');
  workspace.mountWorkspace(view, lang === 'tr' ? 'tr-TR' : lang === 'en' ? 'en-US' : undefined);
}
// A window opened at a viewer's address plays the stand-in viewer of that session.
if (params.has('remote')) sessionWindows.runViewer(params.get('remote')!);
window.lab = { ...LAB_MODULES, ready: true };
