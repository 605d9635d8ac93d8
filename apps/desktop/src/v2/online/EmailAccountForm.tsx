// The e-mail account form: register, sign in, or register this computer as a host of
// an account; then the mailed key, a second factor or the handoff wait. The logic is
// the engine's (emailSignIn.ts); this view renders its state and forwards the user's
// actions to it.
import { useEffect, useId, useLayoutEffect, useState, useSyncExternalStore, type FormEvent } from 'react';
import { useI18n } from '../../i18n';
import type { AuthResult, IdentityClient } from './client';
import { EmailDeliveryStatus } from './EmailDeliveryStatus';
import {
  EMAIL_LIMITS,
  EmailSignInEngine,
  formView,
  type EmailEntryMode,
  type EmailField,
  type EmailFormDoors,
  type EmailFormState,
  type EmailPurpose,
} from './emailSignIn';

export interface EmailAccountFormProps {
  client: IdentityClient;
  deviceName: string;
  disabled?: boolean;
  onAuthenticated: (auth: AuthResult, isCurrent: () => boolean) => void;
  onError?: (error: string) => void;
  onErrorClear?: () => void;
  onBusy?: (busy: boolean) => void;
  purpose?: EmailPurpose;
  entryMode?: EmailEntryMode;
  onEntryModeChange?: (mode: EmailEntryMode) => void;
  /** Timers and the late-login client; tests hand in their own. */
  doors?: EmailFormDoors;
}

function titleKey(state: EmailFormState): string {
  return state.mode === 'host' ? 'identity.hostEmailTitle' : state.mode === 'register' ? 'identity.emailTitle' : 'identity.emailSignInTitle';
}

function introKey(state: EmailFormState): string {
  if (state.flow) return 'identity.mfaLoginIntro';
  return state.mode === 'host' ? 'identity.hostEmailIntro' : state.mode === 'register' ? 'identity.emailIntro' : 'identity.emailSignInIntro';
}

function primaryKey(state: EmailFormState): string {
  if (state.flow) return 'identity.emailSignInVerify';
  if (state.challenge) return state.mode === 'register' ? 'identity.emailRegisterVerify' : 'identity.emailSignInVerify';
  return state.mode === 'host' ? 'identity.hostEmailSend' : state.mode === 'register' ? 'identity.emailRegisterSend' : 'identity.emailSend';
}

const withSeconds = (text: string, seconds: number) => (seconds > 0 ? `${text} (${seconds})` : text);

export function EmailAccountForm(props: EmailAccountFormProps) {
  const { t, locale } = useI18n();
  const ids = useId();
  const engineProps = { ...props, language: locale };
  const [engine] = useState(() => new EmailSignInEngine(engineProps, props.doors));
  useLayoutEffect(() => engine.update(engineProps));
  useEffect(() => {
    engine.attach();
    return () => engine.detach();
  }, [engine]);
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const view = formView(state);
  const { fields, mode, flow, challenge } = state;

  const input = (field: EmailField) => ({
    id: `${ids}-${field}`,
    value: fields[field],
    onChange: (e: { target: { value: string } }) => engine.setField(field, e.target.value),
    disabled: props.disabled,
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (view.primary === 'send') void engine.send();
    else if (view.primary === 'verify') void engine.verify();
  };

  // The details stay on screen while a mailed key is out: fixed in account modes,
  // editable in host mode (where an edit drops the key).
  const details = view.stage === 'details' || view.stage === 'challenge';

  return (
    <section className="velto-email-form" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`}>{t(titleKey(state))}</h2>
      <p>{t(introKey(state))}</p>
      <form onSubmit={submit}>
        {details && mode === 'host' && (
          <>
            <div className="velto-field">
              <label htmlFor={`${ids}-owner`}>{t('identity.owner')}</label>
              <input {...input('owner')} type="text" autoComplete="username" required />
            </div>
            <div className="velto-field">
              <label htmlFor={`${ids}-identifier`}>{t('identity.childUsername')}</label>
              <input {...input('identifier')} type="text" autoComplete="off" required />
            </div>
          </>
        )}
        {details && mode !== 'host' && (
          <div className="velto-field">
            <label htmlFor={`${ids}-identifier`}>{t(mode === 'register' ? 'identity.emailAddress' : 'identity.emailIdentifier')}</label>
            <input
              {...input('identifier')}
              type={mode === 'register' ? 'email' : 'text'}
              autoComplete={mode === 'register' ? 'email' : 'username'}
              readOnly={view.detailsLocked}
              required
            />
          </div>
        )}
        {details && view.matchingEmailShown && (
          <div className="velto-field">
            <label htmlFor={`${ids}-matchingEmail`}>{t('identity.emailAddress')}</label>
            <input
              {...input('matchingEmail')}
              type="email"
              autoComplete="email"
              readOnly={view.detailsLocked}
              aria-describedby={`${ids}-matchingEmail-note`}
              required
            />
            <p id={`${ids}-matchingEmail-note`} className="velto-note">
              {t('identity.matchingEmail')}
            </p>
          </div>
        )}
        {view.usernameShown && (
          <div className="velto-field">
            <label htmlFor={`${ids}-registrationUsername`}>{t('identity.registrationUsername')}</label>
            <input
              {...input('registrationUsername')}
              type="text"
              autoComplete="off"
              autoCapitalize="none"
              spellCheck={false}
              minLength={EMAIL_LIMITS.usernameMin}
              pattern="[a-z][a-z0-9._\-]*"
              aria-describedby={`${ids}-registrationUsername-note`}
            />
            <p id={`${ids}-registrationUsername-note`} className="velto-note">
              {t('identity.registrationUsernameHelp')}
            </p>
          </div>
        )}
        {details && mode === 'host' && (
          <div className="velto-field">
            <label htmlFor={`${ids}-servicePassword`}>{t('identity.servicePassword')}</label>
            <div className="velto-field-row">
              <input {...input('servicePassword')} type={state.passwordVisible ? 'text' : 'password'} autoComplete="current-password" required />
              <button type="button" aria-pressed={state.passwordVisible} disabled={props.disabled} onClick={() => engine.togglePassword()}>
                {t(state.passwordVisible ? 'identity.hidePassword' : 'identity.showPassword')}
              </button>
            </div>
          </div>
        )}
        {(view.stage === 'challenge' || view.stage === 'mfa') && (
          <div className="velto-field">
            <label htmlFor={`${ids}-code`}>{t(flow ? 'identity.mfaCodeOrRecovery' : 'identity.emailLoginLabel')}</label>
            <input
              {...input('code')}
              className="velto-code"
              type="text"
              autoComplete="one-time-code"
              autoCapitalize={flow ? 'none' : 'characters'}
              spellCheck={false}
              minLength={flow ? EMAIL_LIMITS.mfaMin : EMAIL_LIMITS.code}
              required
              autoFocus
            />
          </div>
        )}
        {view.stage === 'handoff' && flow && (
          <p className="velto-email-handoff">{t('identity.loginHandoff', { count: flow.activeConnections ?? 0, seconds: state.handoffSeconds })}</p>
        )}
        <div className="velto-email-actions">
          {view.primary && (
            <button type="submit" className="primary" disabled={view.primaryDisabled}>
              {withSeconds(t(primaryKey(state)), view.primaryWait)}
            </button>
          )}
          {view.stage === 'handoff' && (
            <button type="button" className="primary" disabled={state.busy || props.disabled} onClick={() => void engine.connectNow()}>
              {t('identity.loginNow')}
            </button>
          )}
          {view.newCodeShown && (
            <button type="button" disabled={view.newCodeDisabled} onClick={() => void engine.requestNewCode()}>
              {withSeconds(t('identity.mailNewCode'), state.wait)}
            </button>
          )}
          {view.third && (
            <button type="button" onClick={() => (view.third === 'edit' ? engine.editDetails() : engine.reset())}>
              {t(view.third === 'edit' ? 'identity.hostEmailEdit' : view.third === 'change' ? 'identity.emailChange' : 'identity.cancelRequest')}
            </button>
          )}
        </div>
      </form>
      {challenge && !flow && <EmailDeliveryStatus client={props.client} receipt={challenge} onUpdate={(r) => engine.deliveryUpdate(r)} />}
      {view.switchShown && (
        <p className="velto-email-switch">
          <button type="button" className="link" disabled={state.busy || props.disabled} onClick={() => engine.switchEntryMode()}>
            {t(mode === 'register' ? 'identity.emailHaveAccount' : 'identity.emailNeedAccount')}
          </button>
        </p>
      )}
      {mode === 'sign_in' && challenge && !flow && <p className="velto-note">{t('identity.emailSignInHelp')}</p>}
      <p className="velto-note">{t(mode === 'host' ? 'identity.hostEmailPersistent' : 'identity.emailPersistent')}</p>
    </section>
  );
}
