import { ConnectionMode } from './settings/ConnectionMode';
import { PeerSecurityPanel } from './session/PeerSecurityPanel';

// Window "main": the connection-mode application, behind the legal gate, and the
// device-verification dialog over whatever page it shows.
export function MainFrame() {
  return (
    <div className="velto-main">
      <ConnectionMode />
      <PeerSecurityPanel />
    </div>
  );
}
