import { useI18n } from '../../i18n';
import type { ConnectionModeName } from './modeSelection';

export interface ModeSwitchProps {
  mode: ConnectionModeName;
  disabled?: boolean;
  onChange: (mode: ConnectionModeName) => void;
}

const CHOICES: { mode: ConnectionModeName; label: string }[] = [
  { mode: 'online', label: 'identity.connectionOnlineShort' },
  { mode: 'lan', label: 'identity.connectionLanShort' },
];

// The connection-mode switch of an application's header: two radios, so the arrow
// keys move between them as in any radio group. Each application renders its own, so
// the group is named after the mode it belongs to.
export function ModeSwitch({ mode, disabled = false, onChange }: ModeSwitchProps) {
  const { t } = useI18n();
  return (
    <fieldset className="connection-mode-switch" disabled={disabled}>
      <legend className="visually-hidden">{t('identity.connectionMode')}</legend>
      {CHOICES.map((choice) => (
        <label key={choice.mode} className={choice.mode === mode ? 'selected' : undefined}>
          <input
            type="radio"
            name={`connection-mode-${mode}`}
            value={choice.mode}
            checked={choice.mode === mode}
            disabled={disabled}
            onChange={() => {
              if (!disabled && choice.mode !== mode) onChange(choice.mode);
            }}
          />
          <span>{t(choice.label)}</span>
        </label>
      ))}
    </fieldset>
  );
}
