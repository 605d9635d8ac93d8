import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useI18n } from '../../i18n';
import { lanAddressKey, searchLanAddresses, type LanAddress } from './lanAddressBook';

export interface LanAddressPickerProps {
  /** The saved addresses, newest first. */
  entries: readonly LanAddress[];
  /** The connect section takes the address, port and name of the picked entry. */
  onPick: (entry: LanAddress) => void;
  disabled?: boolean;
}

/** The active option after `key` in a list of `count`: arrows move one step, no wrap. */
export function listKeyTarget(key: string, active: number, count: number): number | null {
  if (count <= 0) return null;
  if (key === 'ArrowDown') return Math.min(active + 1, count - 1);
  if (key === 'ArrowUp') return Math.max(active - 1, 0);
  return null;
}

// A search field over the saved addresses; picking one fills the connect section.
export function LanAddressPicker({ entries, onPick, disabled = false }: LanAddressPickerProps) {
  const { t, locale } = useI18n();
  const listId = useId();
  const optionPrefix = useId();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const matches = useMemo(() => searchLanAddresses(entries, query, locale), [entries, query, locale]);
  const current = open && active < matches.length ? active : -1;
  const optionId = (index: number) => `${optionPrefix}-${index}`;

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  useEffect(() => {
    if (current < 0) return;
    const option = list.current?.querySelector<HTMLElement>(`[data-index="${current}"]`);
    option?.scrollIntoView?.({ block: 'nearest' });
  }, [current]);

  const show = (index = 0) => {
    setActive(index);
    setOpen(true);
  };

  const pick = (entry: LanAddress) => {
    onPick(entry);
    setOpen(false);
    setQuery('');
    setActive(0);
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    switch (event.key) {
      case 'Escape':
        if (open) {
          event.preventDefault();
          event.stopPropagation();
          setOpen(false);
        }
        return;
      case 'ArrowDown':
      case 'ArrowUp': {
        event.preventDefault();
        if (!open) show(event.key === 'ArrowDown' ? 0 : Math.max(matches.length - 1, 0));
        else setActive((i) => listKeyTarget(event.key, i, matches.length) ?? i);
        return;
      }
      case 'Enter':
        if (open && current >= 0) {
          event.preventDefault();
          pick(matches[current]!);
        }
        return;
      default:
    }
  };

  return (
    <div
      className="velto-lan-picker"
      ref={root}
      onBlur={(event) => {
        const to = event.relatedTarget as Node | null;
        if (!to || !root.current?.contains(to)) setOpen(false);
      }}
    >
      <input
        type="text"
        role="combobox"
        aria-label={t('identity.lanSavedSearch')}
        placeholder={t('identity.lanSavedSearchHint')}
        aria-autocomplete="list"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={current >= 0 ? optionId(current) : undefined}
        autoComplete="off"
        value={query}
        disabled={disabled}
        onFocus={() => show(0)}
        onClick={() => {
          if (!open) show(0);
        }}
        onChange={(event) => {
          setQuery(event.target.value);
          show(0);
        }}
        onKeyDown={onKey}
      />
      <div className="velto-lan-picker-popup" hidden={!open}>
        <ul id={listId} ref={list} role="listbox" aria-label={t('identity.lanSavedAddresses')}>
          {open &&
            matches.map((entry, index) => (
              <li
                key={lanAddressKey(entry)}
                id={optionId(index)}
                data-index={index}
                role="option"
                aria-selected={index === current}
                className={index === current ? 'active' : undefined}
                // The field keeps the focus, so the list stays open under the pointer.
                onMouseDown={(event) => event.preventDefault()}
                onMouseEnter={() => setActive(index)}
                onClick={() => pick(entry)}
              >
                <strong>{entry.name}</strong> <span>{lanAddressKey(entry)}</span>
              </li>
            ))}
        </ul>
        {open && matches.length === 0 && (
          <p role="status" className="velto-hint">
            {entries.length > 0 ? t('identity.lanSavedNoMatches') : t('identity.lanSavedEmpty')}
          </p>
        )}
      </div>
    </div>
  );
}
