// The step-up hook of the account page and its dialog. The logic is the engine's
// (accountVerification.ts); this view renders its state and forwards the user's
// actions to it.
import { useEffect, useId, useLayoutEffect, useMemo, useState, useSyncExternalStore, type FormEvent, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import type { AccountSecurityStatus, IdentityClient } from './client';
import { EmailDeliveryStatus } from './EmailDeliveryStatus';
import { AccountVerification as Engine, STEP_UP_CODE_MAX, type StepUpPrompt, type VerificationDoors } from './accountVerification';

export type AccountClient = Pick<IdentityClient, 'base' | 'request' | 'proof'>;

export interface AccountVerificationHook {
  busy: boolean;
  blocked: boolean;
  status: AccountSecurityStatus | null;
  ask(prompt: StepUpPrompt): Promise<void>;
  run<T>(work: () => Promise<T>): Promise<T | undefined>;
  load(): Promise<void>;
  live(): boolean;
  setError(code: string | null): void;
  report(error: unknown): void;
  error: string | null;
  dialog: ReactNode;
}

const withSeconds = (text: string, seconds: number) => (seconds > 0 ? `${text} (${seconds})` : text);

export function useAccountVerification(client: AccountClient, deviceName: string, doors?: VerificationDoors): AccountVerificationHook {
  const { locale } = useI18n();
  const [engine] = useState(() => new Engine(client, deviceName, doors));
  useLayoutEffect(() => {
    engine.language = locale;
    engine.setClient(client, deviceName);
  });
  useEffect(() => {
    engine.open();
    return () => engine.close();
  }, [engine]);
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const dialog = state.prompt && state.status ? <StepUpDialog engine={engine} client={client} /> : null;
  return useMemo(
    () => ({
      busy: state.busy,
      blocked: state.prompt !== null,
      status: state.status,
      ask: (prompt: StepUpPrompt) => engine.ask(prompt),
      run: <T,>(work: () => Promise<T>) => engine.run(work),
      load: () => engine.load(),
      live: () => engine.live,
      setError: (code: string | null) => engine.setError(code),
      report: (error: unknown) => engine.report(error),
      error: state.error,
      dialog,
    }),
    [engine, state, dialog],
  );
}

function StepUpDialog({ engine, client }: { engine: Engine; client: AccountClient }) {
  const { t } = useI18n();
  const ids = useId();
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const { prompt, status, recentGrant, challenge, busy, wait, code, error } = state;
  if (!prompt || !status) return null;
  const mfa = status.mfa.enabled;
  const text = recentGrant ? 'identity.recentVerification' : mfa ? 'identity.mfaCodeOrRecovery' : 'identity.securityEmailIntro';
  const codeEnabled = engine.codeEnabled();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void engine.confirm();
  };
  return (
    <section className="velto-step-up" role="dialog" aria-labelledby={`${ids}-title`} aria-describedby={`${ids}-text`}>
      <h3 id={`${ids}-title`}>{prompt.label}</h3>
      <p id={`${ids}-text`}>{t(text)}</p>
      <form onSubmit={submit}>
        {engine.mailNeeded() && (
          <button type="button" disabled={busy || wait > 0} onClick={() => void engine.sendMail()}>
            {withSeconds(t('identity.emailSend'), wait)}
          </button>
        )}
        {challenge && <EmailDeliveryStatus client={client} receipt={challenge} onUpdate={(r) => engine.updateChallenge(r)} />}
        {!recentGrant && (
          <div className="velto-field">
            <label htmlFor={`${ids}-code`}>{t(mfa ? 'identity.mfaCodeOrRecovery' : 'identity.emailLoginLabel')}</label>
            <input
              id={`${ids}-code`}
              className="velto-code"
              type="text"
              autoComplete="one-time-code"
              autoCapitalize="characters"
              spellCheck={false}
              maxLength={STEP_UP_CODE_MAX}
              value={code}
              disabled={!codeEnabled}
              onChange={(e) => engine.setCode(e.target.value)}
            />
          </div>
        )}
        {error && (
          <p role="alert" className="velto-error">
            {t(`identity.errors.${error}`)}
          </p>
        )}
        <div className="velto-actions">
          <button type="submit" className="primary" disabled={busy || (!recentGrant && (!codeEnabled || code.trim() === ''))}>
            {t(recentGrant ? 'identity.confirmChange' : 'identity.emailSignInVerify')}
          </button>
          <button type="button" disabled={busy} onClick={() => engine.cancel()}>
            {t('identity.cancel')}
          </button>
        </div>
      </form>
    </section>
  );
}
