// The service-password fields of the identities desk: a new password with its
// repetition, the password change, and the connection form.
import { useId, useState, type FormEvent } from 'react';
import { generateServicePassword, sameServicePassword, validServicePassword } from '@velto/shared-types';
import { useI18n } from '../../i18n';
import { MAX_PASSWORD_FIELD } from './managedIdentities';

export interface NewPassword {
  password: string;
  repeat: string;
}

export const EMPTY_PASSWORD: NewPassword = { password: '', repeat: '' };

export function newPasswordAcceptable({ password, repeat }: NewPassword): boolean {
  return validServicePassword(password) && sameServicePassword(password, repeat);
}

export function ServicePasswordField({ value, onChange, disabled }: { value: NewPassword; onChange: (next: NewPassword) => void; disabled?: boolean }) {
  const { t } = useI18n();
  const [shown, setShown] = useState(false);
  const help = useId();
  const type = shown ? 'text' : 'password';
  return (
    <div className="velto-service-password">
      <label>
        <span>{t('identity.servicePassword')}</span>
        <input
          type={type}
          autoComplete="new-password"
          minLength={15}
          maxLength={MAX_PASSWORD_FIELD}
          aria-describedby={help}
          disabled={disabled}
          value={value.password}
          onChange={(e) => onChange({ ...value, password: e.target.value })}
        />
      </label>
      <label>
        <span>{t('identity.servicePasswordRepeat')}</span>
        <input
          type={type}
          autoComplete="new-password"
          maxLength={MAX_PASSWORD_FIELD}
          disabled={disabled}
          value={value.repeat}
          onChange={(e) => onChange({ ...value, repeat: e.target.value })}
        />
      </label>
      <p id={help} className="velto-help">
        {t('identity.servicePasswordHelp')}
      </p>
      <div className="velto-service-password-tools">
        <label className="velto-identity-check">
          <input type="checkbox" checked={shown} disabled={disabled} onChange={(e) => setShown(e.target.checked)} />
          <span>{t('identity.showPassword')}</span>
        </label>
        <button
          type="button"
          disabled={disabled}
          onClick={() => {
            const password = generateServicePassword();
            onChange({ password, repeat: password });
          }}
        >
          {t('identity.servicePasswordGenerate')}
        </button>
      </div>
    </div>
  );
}

export interface PasswordChangeRequest {
  password: string;
  currentPassword?: string;
  reset: boolean;
}

export function ServicePasswordChange({
  name,
  busy,
  onSubmit,
  onCancel,
}: {
  name: string;
  busy: boolean;
  onSubmit: (request: PasswordChangeRequest) => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  const heading = useId();
  const [current, setCurrent] = useState('');
  const [reset, setReset] = useState(false);
  const [value, setValue] = useState<NewPassword>(EMPTY_PASSWORD);
  const acceptable = newPasswordAcceptable(value) && (reset || current !== '');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || !acceptable) return;
    onSubmit(reset ? { password: value.password, reset } : { password: value.password, currentPassword: current, reset });
  };
  return (
    <form className="velto-card velto-identity-editor" aria-labelledby={heading} onSubmit={submit}>
      <h3 id={heading}>{`${name} · ${t('identity.servicePasswordChange')}`}</h3>
      <p className="velto-help">{t('identity.servicePasswordChangeHelp')}</p>
      <label>
        <span>{t('identity.serviceCurrentPassword')}</span>
        <input
          type="password"
          autoComplete="current-password"
          maxLength={MAX_PASSWORD_FIELD}
          required={!reset}
          disabled={busy || reset}
          value={current}
          onChange={(e) => setCurrent(e.target.value)}
        />
      </label>
      <label className="velto-identity-check">
        <input
          type="checkbox"
          checked={reset}
          disabled={busy}
          onChange={(e) => {
            setReset(e.target.checked);
            if (e.target.checked) setCurrent('');
          }}
        />
        <span>{t('identity.servicePasswordForgot')}</span>
      </label>
      <ServicePasswordField value={value} onChange={setValue} disabled={busy} />
      <div className="velto-settings-actions">
        <button type="submit" className="primary" disabled={busy || !acceptable}>
          {t(reset ? 'identity.servicePasswordResetVerify' : 'identity.servicePasswordChange')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('identity.cancel')}
        </button>
      </div>
    </form>
  );
}

export function ServiceConnectionForm({
  name,
  busy,
  canRemember,
  notice,
  onSubmit,
  onCancel,
}: {
  name: string;
  busy: boolean;
  canRemember: boolean;
  /** A text above the field (a saved password that no longer works). */
  notice?: string | null;
  onSubmit: (password: string, remember: boolean) => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  const heading = useId();
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  return (
    <form
      className="velto-card velto-identity-editor"
      aria-labelledby={heading}
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && password !== '') onSubmit(password, remember);
      }}
    >
      <h3 id={heading}>{name}</h3>
      {notice && (
        <p className="velto-notice" role="status">
          {notice}
        </p>
      )}
      <label>
        <span>{t('identity.targetPassword')}</span>
        <input
          type="password"
          autoComplete="off"
          maxLength={MAX_PASSWORD_FIELD}
          disabled={busy}
          value={password}
          autoFocus
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <label className="velto-identity-check">
        <input type="checkbox" checked={remember} disabled={busy || !canRemember} onChange={(e) => setRemember(e.target.checked)} />
        <span>{t('identity.saveCredential')}</span>
      </label>
      <div className="velto-settings-actions">
        <button type="submit" className="primary" disabled={busy || password === ''}>
          {t('identity.connect')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('identity.cancel')}
        </button>
      </div>
    </form>
  );
}
