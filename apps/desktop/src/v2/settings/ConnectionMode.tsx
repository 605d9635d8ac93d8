import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { LocalLanApp } from '../lan/LocalLanApp';
import { OnlineApp } from '../online/OnlineApp';
import type { ConnectionApp } from './connectionApps';
import { ModeSelection, type ConnectionModeName, type ModeSelectionDoors } from './modeSelection';
import { UpdateNotice } from './UpdateNotice';

export interface ConnectionModeProps {
  /** The native side and the shell check; the real shell by default. */
  doors?: ModeSelectionDoors;
  /** The two connection applications; the real ones by default. */
  apps?: { online: ConnectionApp; lan: ConnectionApp };
}

const SHELL_DOORS: ModeSelectionDoors = {
  invoke: (command, args) => shell().invoke(command, args),
  inShell: () => inShell(),
};

const APPS = { online: OnlineApp, lan: LocalLanApp };

// Window "main": the server-connected and the LAN application side by side, one shown
// at a time. Each stays mounted once shown, so switching modes never ends the
// connections of the hidden one.
export function ConnectionMode({ doors = SHELL_DOORS, apps = APPS }: ConnectionModeProps) {
  const { t } = useI18n();
  const [engine] = useState(() => new ModeSelection(doors));
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const wrappers = { online: useRef<HTMLDivElement>(null), lan: useRef<HTMLDivElement>(null) };
  const shown = useRef(state.mode);

  useEffect(() => {
    engine.attach();
    return () => engine.detach();
  }, [engine]);

  // A switch pressed in one application hides it, and its focus with it: hand the
  // focus to the switch of the application now shown, so the keyboard stays put.
  useLayoutEffect(() => {
    const before = shown.current;
    shown.current = state.mode;
    if (before === state.mode || before === 'loading' || state.mode === 'loading') return;
    const active = document.activeElement;
    const from = wrappers[before].current;
    if (active && active !== document.body && !from?.contains(active)) return;
    wrappers[state.mode].current?.querySelector<HTMLElement>('.connection-mode-switch input:checked')?.focus();
  });

  if (state.mode === 'loading') {
    return (
      <p className="velto-loading" role="status">
        {t('identity.loading')}
      </p>
    );
  }

  const choose = (mode: ConnectionModeName) => () => engine.choose(mode);
  const Online = apps.online;
  const Lan = apps.lan;
  const notice =
    state.offer && !state.helper ? (
      <UpdateNotice
        offer={state.offer}
        installing={state.installing}
        failed={state.updateFailed}
        onInstall={() => void engine.install()}
        onLater={() => engine.later()}
      />
    ) : null;

  // The session workspace and the peer-verification panel wrap and precede the two
  // applications here once they exist.
  return (
    <div className="velto-connection-mode" data-mode={state.mode}>
      {state.visited.online && (
        <div ref={wrappers.online} hidden={state.mode !== 'online'}>
          <Online
            revision={state.revision}
            notice={state.mode === 'online' ? notice : null}
            onModeChange={state.helper ? undefined : choose('lan')}
            onReveal={choose('online')}
          />
        </div>
      )}
      {!state.helper && (
        <div ref={wrappers.lan} hidden={state.mode !== 'lan'}>
          <Lan revision={state.revision} onModeChange={choose('online')} onReveal={choose('lan')} />
        </div>
      )}
    </div>
  );
}
