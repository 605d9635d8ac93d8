import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { useI18n } from '../../i18n';
import { ACCESS_NAME_MAX, isValidAccessName } from './accessName';

export interface AccessNameSettingProps {
  /** The name in use now. */
  name: string;
  disabled?: boolean;
  /** Saves the trimmed name; rejecting reports the failure. */
  onSave: (name: string) => Promise<unknown> | unknown;
}

type SaveResult = 'saved' | 'failed' | null;

// The access name others see, in a section that opens on demand.
export function AccessNameSetting({ name, disabled = false, onSave }: AccessNameSettingProps) {
  const { t } = useI18n();
  const fieldId = useId();
  const hintId = useId();
  const [draft, setDraft] = useState(name);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<SaveResult>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The draft follows the name whenever the name changes, in the same render.
  const [followed, setFollowed] = useState(name);
  if (followed !== name) {
    setFollowed(name);
    setDraft(name);
  }

  const trimmed = draft.trim();
  const valid = isValidAccessName(draft);
  const unchanged = trimmed === name && result !== 'failed';
  const canSave = !disabled && !saving && valid && !unchanged;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSave) return;
    setSaving(true);
    setResult(null);
    let outcome: SaveResult;
    try {
      await onSave(trimmed);
      outcome = 'saved';
    } catch {
      outcome = 'failed';
    }
    if (!live.current) return;
    setSaving(false);
    setResult(outcome);
  };

  return (
    <details className="velto-settings-section velto-access-name">
      <summary>
        {t('identity.accessName')}: <strong>{name}</strong>
      </summary>
      <form onSubmit={(event) => void submit(event)}>
        <label htmlFor={fieldId}>{t('identity.accessName')}</label>
        <div className="velto-settings-row">
          <input
            id={fieldId}
            type="text"
            value={draft}
            maxLength={ACCESS_NAME_MAX}
            disabled={disabled || saving}
            aria-describedby={hintId}
            autoComplete="off"
            onChange={(event) => {
              setDraft(event.target.value);
              setResult(null);
            }}
          />
          <button type="submit" className="primary" disabled={!canSave}>
            {t('identity.accessNameSave')}
          </button>
        </div>
        {result === 'saved' && <p role="status">{t('identity.accessNameSaved')}</p>}
        {result === 'failed' && (
          <p role="alert" className="velto-error">
            {t('identity.accessNameFailed')}
          </p>
        )}
        <p id={hintId} className="velto-hint">
          {disabled ? t('identity.accessNameBusy') : t('identity.accessNameHint')}
        </p>
      </form>
    </details>
  );
}
