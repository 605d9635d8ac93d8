import { ThemePicker } from '../../Theme';
import { MainNavigation, ProductBrand, useMainPanel } from '../settings/MainNavigation';
import { ModeSwitch } from '../settings/ModeSwitch';
import type { ConnectionAppProps } from '../settings/connectionApps';

// The LAN application of window "main". For now it is its header: the product brand,
// the connection-mode switch, the theme picker and the navigation.
export function LocalLanApp({ revision, onModeChange }: ConnectionAppProps) {
  const [panel, setPanel] = useMainPanel(revision);
  return (
    <div className="velto-app velto-lan-app">
      <header className="velto-header">
        <ProductBrand />
        {onModeChange && <ModeSwitch mode="lan" onChange={() => onModeChange()} />}
        <div className="velto-header-end">
          <ThemePicker />
          <MainNavigation panel={panel} onPanel={setPanel} />
        </div>
      </header>
      <div className="velto-app-content" />
    </div>
  );
}
