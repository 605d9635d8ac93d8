// The authenticator: set-up with a QR code drawn in the page, the confirmation code,
// the recovery codes shown once, their renewal and the removal of the authenticator.
import { useEffect, useId, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { useI18n } from '../../i18n';
import type { AccountClient, AccountVerificationHook } from './AccountVerification';
import { AccountRequests, MFA_CODE_LENGTH, formatRecoveryCode, type MfaSetup } from './accountChanges';

export const QR_SIZE = 240;

export interface AccountMfaSettingsProps {
  client: AccountClient;
  verification: AccountVerificationHook;
  disabled?: boolean;
}

export function AccountMfaSettings(props: AccountMfaSettingsProps) {
  const { t } = useI18n();
  const ids = useId();
  const v = props.verification;
  const status = v.status!;
  const requests = new AccountRequests(props.client);
  const [setup, setSetup] = useState<MfaSetup | null>(null);
  const [codes, setCodes] = useState<string[] | null>(null);
  const locked = v.busy || v.blocked || !!props.disabled;

  const startSetup = () =>
    void v.ask({
      action: 'mfa_setup',
      label: t('identity.mfaEnable'),
      run: async (grant) => {
        const answer = await requests.mfaSetup(grant);
        if (v.live()) setSetup(answer);
      },
    });
  const renew = () =>
    void v.ask({
      action: 'mfa_recovery',
      label: t('identity.recoveryRenewWarning'),
      run: async (grant) => {
        const answer = await requests.mfaRecovery(grant);
        if (v.live()) setCodes(answer);
      },
    });
  const remove = () =>
    void v.ask({
      action: 'mfa_disable',
      label: t('identity.mfaDisableWarning'),
      run: async (grant) => {
        await requests.mfaDisable(grant);
      },
    });

  return (
    <section className="velto-card" aria-labelledby={`${ids}-title`}>
      <h3 id={`${ids}-title`}>{t('identity.authenticator')}</h3>
      <p>{t(status.mfa.enabled ? 'identity.mfaEnabled' : 'identity.mfaDisabled')}</p>
      {!status.mfa.enabled && !setup && (
        <button type="button" disabled={locked || !status.mfa.available} onClick={startSetup}>
          {t('identity.mfaEnable')}
        </button>
      )}
      {!status.mfa.enabled && setup && (
        <MfaSetupForm
          setup={setup}
          verification={v}
          onConfirm={async (code) => {
            const answer = await v.run(() => requests.mfaConfirm(setup.setupId, code));
            if (!answer || !v.live()) return;
            setSetup(null);
            setCodes(answer);
            await v.load();
          }}
          onCancel={() => setSetup(null)}
        />
      )}
      {status.mfa.enabled && (
        <>
          <p>{t('identity.recoveryRemaining', { count: status.mfa.recoveryRemaining })}</p>
          <div className="velto-actions">
            <button type="button" disabled={locked} onClick={renew}>
              {t('identity.recoveryRenew')}
            </button>
            {!status.mfa.required && (
              <button type="button" disabled={locked} onClick={remove}>
                {t('identity.mfaDisable')}
              </button>
            )}
          </div>
        </>
      )}
      {codes && <RecoveryCodes codes={codes} onDismiss={() => setCodes(null)} />}
    </section>
  );
}

function MfaSetupForm(props: {
  setup: MfaSetup;
  verification: AccountVerificationHook;
  onConfirm: (code: string) => Promise<void>;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  const ids = useId();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [manual, setManual] = useState(false);
  const [code, setCode] = useState('');
  const { setError } = props.verification;
  const busy = props.verification.busy;
  useEffect(() => {
    let live = true;
    if (!canvas.current) return;
    QRCode.toCanvas(canvas.current, props.setup.uri, { width: QR_SIZE, margin: 2, errorCorrectionLevel: 'M' }).catch(() => {
      if (live) setError('server_error');
    });
    return () => {
      live = false;
    };
  }, [props.setup.uri, setError]);
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void props.onConfirm(code.trim());
      }}
    >
      <p>{t('identity.mfaScan')}</p>
      <canvas ref={canvas} width={QR_SIZE} height={QR_SIZE} role="img" aria-label={t('identity.mfaQrAlt')} />
      <div>
        <button type="button" aria-expanded={manual} aria-controls={`${ids}-secret`} onClick={() => setManual((m) => !m)}>
          {t('identity.mfaCannotScan')}
        </button>
        {manual && (
          <p id={`${ids}-secret`}>
            {t('identity.mfaManual')} <code>{props.setup.secret}</code>
          </p>
        )}
      </div>
      <div className="velto-field">
        <label htmlFor={`${ids}-code`}>{t('identity.mfaCode')}</label>
        <input
          id={`${ids}-code`}
          className="velto-code"
          type="text"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={MFA_CODE_LENGTH}
          value={code}
          disabled={busy}
          onChange={(e) => setCode(e.target.value.replace(/[^0-9]/g, '').slice(0, MFA_CODE_LENGTH))}
        />
      </div>
      <div className="velto-actions">
        <button type="submit" className="primary" disabled={busy || code.length !== MFA_CODE_LENGTH}>
          {t('identity.mfaConfirm')}
        </button>
        <button type="button" disabled={busy} onClick={props.onCancel}>
          {t('identity.cancel')}
        </button>
      </div>
    </form>
  );
}

function RecoveryCodes({ codes, onDismiss }: { codes: string[]; onDismiss: () => void }) {
  const { t } = useI18n();
  const ids = useId();
  const [saved, setSaved] = useState(false);
  return (
    <section className="velto-recovery" aria-labelledby={`${ids}-title`}>
      <h4 id={`${ids}-title`}>{t('identity.recoveryCodes')}</h4>
      <p className="velto-note">{t('identity.recoverySaveWarning')}</p>
      <textarea aria-labelledby={`${ids}-title`} readOnly rows={10} value={codes.map(formatRecoveryCode).join('\n')} />
      <label className="velto-account-check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
        {t('identity.recoverySaved')}
      </label>
      <button type="button" disabled={!saved} onClick={onDismiss}>
        {t('identity.dismiss')}
      </button>
    </section>
  );
}
