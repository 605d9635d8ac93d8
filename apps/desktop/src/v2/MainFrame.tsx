import { ConnectionMode } from './settings/ConnectionMode';

// Window "main": the connection-mode application, behind the legal gate.
export function MainFrame() {
  return (
    <div className="velto-main">
      <ConnectionMode />
    </div>
  );
}
