import { useEffect, useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { shell, type Shell } from '../../lib/shell';

// The platform never changes while the program runs: one question per shell.
const asked = new WeakMap<Shell, Promise<string | null>>();

function platformOf(app: Shell): Promise<string | null> {
  let answer = asked.get(app);
  if (!answer) {
    answer = app.invoke('get_platform_info').then(
      (value) => (typeof value === 'string' ? value : null),
      () => null,
    );
    asked.set(app, answer);
  }
  return answer;
}

/** The platform name `get_platform_info` answers: undefined until it answers, null when it fails. */
export function usePlatformName(): string | null | undefined {
  const [platform, setPlatform] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void platformOf(shell()).then((value) => {
      if (live) setPlatform(value);
    });
    return () => {
      live = false;
    };
  }, []);
  return platform;
}

// Content that only another platform has: nothing while the platform is unknown,
// nothing on this one.
function OtherPlatformOnly({ children }: { children: ReactNode }) {
  const platform = usePlatformName();
  if (platform === undefined || platform === null || platform === 'linux') return null;
  return <>{children}</>;
}

/** The desktop-host setup section; empty on this platform. */
export function DesktopHostSection() {
  const { t } = useI18n();
  return (
    <OtherPlatformOnly>
      <section className="velto-settings-section">
        <h3>{t('identity.desktopHostTitle')}</h3>
        <p>{t('identity.desktopHostDescription')}</p>
      </section>
    </OtherPlatformOnly>
  );
}

/** The file-manager menu section; empty on this platform. */
export function FileManagerMenuSection() {
  const { t } = useI18n();
  return (
    <OtherPlatformOnly>
      <section className="velto-settings-section">
        <h3>{t('identity.fileSendMenuTitle')}</h3>
        <p>{t('identity.fileSendHint')}</p>
      </section>
    </OtherPlatformOnly>
  );
}
