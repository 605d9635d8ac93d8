import { ThemePicker } from '../../Theme';
import { MainNavigation, ProductBrand, useMainPanel } from '../settings/MainNavigation';
import { ModeSwitch } from '../settings/ModeSwitch';
import type { ConnectionAppProps } from '../settings/connectionApps';

// The server-connected application of window "main". For now it is its header: the
// product brand, the connection-mode switch, the theme picker and the navigation,
// with the update notice above its content.
export function OnlineApp({ revision, onModeChange, notice }: ConnectionAppProps) {
  const [panel, setPanel] = useMainPanel(revision);
  return (
    <div className="velto-app velto-online-app">
      <header className="velto-header">
        <ProductBrand />
        {onModeChange && <ModeSwitch mode="online" onChange={() => onModeChange()} />}
        <div className="velto-header-end">
          <ThemePicker />
          <MainNavigation panel={panel} onPanel={setPanel} />
        </div>
      </header>
      <div className="velto-app-content">{notice}</div>
    </div>
  );
}
