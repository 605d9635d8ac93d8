import { ConnectionMode } from './settings/ConnectionMode';
import { PeerSecurityPanel } from './session/PeerSecurityPanel';
import { SessionWorkspace } from './session/SessionWorkspace';

// Window "main": the connection-mode application, behind the legal gate, and the
// device-verification dialog over whatever page it shows, inside the workspace that
// owns the application's close and the panels both applications share.
export function MainFrame() {
  return (
    <div className="velto-main">
      <SessionWorkspace>
        <ConnectionMode />
      </SessionWorkspace>
      <PeerSecurityPanel />
    </div>
  );
}
