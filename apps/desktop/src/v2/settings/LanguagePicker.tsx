import { useEffect, useId, useRef, useState, type ComponentType, type KeyboardEvent } from 'react';
import { useI18n, type Locale } from '../../i18n';

interface LanguageChoice {
  locale: Locale;
  label: string;
  Flag: ComponentType;
}

// Five points around (cx, cy), the first pointing left, towards the crescent.
function starPoints(cx: number, cy: number, outer: number, inner: number): string {
  const points: string[] = [];
  for (let i = 0; i < 10; i++) {
    const r = i % 2 === 0 ? outer : inner;
    const angle = Math.PI + (i * Math.PI) / 5;
    points.push(`${(cx + r * Math.cos(angle)).toFixed(2)},${(cy + r * Math.sin(angle)).toFixed(2)}`);
  }
  return points.join(' ');
}
const TURKISH_STAR = starPoints(17.2, 10, 2.6, 1.05);

// The flags are drawn inline so that no flag font is needed.
function TurkishFlag() {
  return (
    <svg className="velto-flag" aria-hidden="true" focusable="false" width="21" height="14" viewBox="0 0 30 20">
      <rect width="30" height="20" fill="#e30a17" />
      <circle cx="11" cy="10" r="5" fill="#fff" />
      <circle cx="12.25" cy="10" r="4" fill="#e30a17" />
      <polygon points={TURKISH_STAR} fill="#fff" />
    </svg>
  );
}

function EnglishFlag() {
  return (
    <svg className="velto-flag" aria-hidden="true" focusable="false" width="21" height="14" viewBox="0 0 60 40">
      <rect width="60" height="40" fill="#012169" />
      <path d="M0,0 L60,40 M60,0 L0,40" stroke="#fff" strokeWidth="8" />
      <path d="M0,0 L60,40 M60,0 L0,40" stroke="#c8102e" strokeWidth="3" />
      <path d="M30,0 V40 M0,20 H60" stroke="#fff" strokeWidth="12" />
      <path d="M30,0 V40 M0,20 H60" stroke="#c8102e" strokeWidth="7" />
    </svg>
  );
}

const LANGUAGES: readonly LanguageChoice[] = [
  { locale: 'tr-TR', label: 'identity.languageTurkish', Flag: TurkishFlag },
  { locale: 'en-US', label: 'identity.languageEnglish', Flag: EnglishFlag },
];

/**
 * The active item after `key` in a menu of `count` items with `active` active: arrows
 * move one step with wrap-around, Home and End go to the ends; null for other keys.
 */
export function menuKeyTarget(key: string, active: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowDown':
      return (active + 1) % count;
    case 'ArrowUp':
      return (active - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

function Chevron() {
  return (
    <svg className="velto-chevron" aria-hidden="true" focusable="false" width="10" height="10" viewBox="0 0 10 10">
      <path d="M1.5 3.5 5 7l3.5-3.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}

// The window's language, chosen from a menu. The choice lives in this window only:
// the next start takes the system's language again.
export function LanguagePicker({ disabled = false }: { disabled?: boolean }) {
  const { t, locale, setLocale } = useI18n();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const menuId = useId();
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const items = useRef<(HTMLButtonElement | null)[]>([]);
  const currentIndex = Math.max(
    0,
    LANGUAGES.findIndex((l) => l.locale === locale),
  );
  const current = LANGUAGES[currentIndex]!;

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  // The active item holds the focus while the menu is open.
  useEffect(() => {
    if (open) items.current[active]?.focus();
  }, [open, active]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };

  const choose = (next: Locale) => {
    setLocale(next);
    close(true);
  };

  const onTriggerKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key === 'Escape' && open) {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    if (!open) {
      setActive(event.key === 'ArrowDown' ? 0 : LANGUAGES.length - 1);
      setOpen(true);
    } else {
      setActive((i) => menuKeyTarget(event.key, i, LANGUAGES.length) ?? i);
    }
  };

  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    const next = menuKeyTarget(event.key, active, LANGUAGES.length);
    if (next === null) return;
    event.preventDefault();
    setActive(next);
  };

  return (
    <div
      className="velto-language-picker"
      ref={root}
      onBlur={(event) => {
        const to = event.relatedTarget as Node | null;
        if (open && (!to || !root.current?.contains(to))) setOpen(false);
      }}
    >
      <button
        ref={trigger}
        type="button"
        className="velto-language-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={`${t('identity.language')}: ${t(current.label)}`}
        disabled={disabled}
        onClick={() => {
          setActive(currentIndex);
          setOpen((o) => !o);
        }}
        onKeyDown={onTriggerKey}
      >
        <current.Flag />
        <span>{t(current.label)}</span>
        <Chevron />
      </button>
      {open && (
        <div id={menuId} role="menu" aria-label={t('identity.language')} className="velto-language-menu" onKeyDown={onMenuKey}>
          {LANGUAGES.map((language, index) => {
            const checked = language.locale === locale;
            return (
              <button
                key={language.locale}
                ref={(el) => {
                  items.current[index] = el;
                }}
                type="button"
                role="menuitemradio"
                aria-checked={checked}
                tabIndex={index === active ? 0 : -1}
                className={index === active ? 'active' : undefined}
                lang={language.locale.slice(0, 2)}
                // Keeps the focus where it is, so the menu does not close under the pointer.
                onMouseDown={(event) => event.preventDefault()}
                onMouseEnter={() => setActive(index)}
                onClick={() => choose(language.locale)}
              >
                <language.Flag />
                <span>{t(language.label)}</span>
                <span className="velto-check" aria-hidden="true">
                  {checked ? '✓' : ''}
                </span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
