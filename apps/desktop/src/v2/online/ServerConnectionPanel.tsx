// The views of the server connection: the settings panel with one light per server, the
// progress of the automatic connection and the check button, and the header's compact
// indicator, whose tooltip names the servers.
import { useEffect, useId, useState } from 'react';
import { useI18n } from '../../i18n';
import {
  aggregateServerLight,
  serverHost,
  type InternetState,
  type ServerAvailability,
  type ServerDiagnosis,
  type ServerLight,
  type ServerProgress,
} from './serverConnection';
import './serverConnection.css';

type T = (key: string, params?: Readonly<Record<string, string | number>>) => string;

const LIGHT_KEYS: Record<ServerLight, string> = {
  checking: 'identity.serverChecking',
  online: 'identity.serverOnline',
  offline: 'identity.serverOffline',
};

const DIAGNOSIS_KEYS: Partial<Record<ServerDiagnosis, string>> = {
  dns: 'identity.networkDns',
  tls: 'identity.networkTls',
  protocol: 'identity.networkProtocol',
  http: 'identity.networkHttp',
  timeout: 'identity.networkTimeout',
};

/** The text of an offline server's diagnosis; "connect" and "unknown" share the general text. */
export function diagnosisKey(diagnosis: ServerDiagnosis): string {
  return DIAGNOSIS_KEYS[diagnosis] ?? 'identity.networkUnknown';
}

const INTERNET_KEYS: Record<InternetState, string> = {
  offline: 'identity.networkOffline',
  available: 'identity.networkInternetAvailable',
  unknown: 'identity.networkUnknown',
};

/** A server's status with its marks: "Online · Checking · Connected server". */
function serverStatus(t: T, server: ServerAvailability, active: boolean): string {
  const parts = [t(LIGHT_KEYS[server.light])];
  if (server.checking && server.light !== 'checking') parts.push(t('identity.serverChecking'));
  if (active) parts.push(t('identity.serverConnected'));
  return parts.join(' · ');
}

/**
 * The class of a light. A yellow light pulses only while a request is on its way, so
 * that a wait between two attempts, which can last minutes, leaves the page still.
 */
function lightClass(light: ServerLight, inFlight: boolean): string {
  return `velto-server-light ${light}${light === 'checking' && inFlight ? ' in-flight' : ''}`;
}

export function secondsUntil(nextAt: number, now: number): number {
  return Math.max(0, Math.ceil((nextAt - now) / 1000));
}

/** The live line of a connection run. */
export function progressText(t: T, progress: ServerProgress, now: number): string {
  const params = { server: serverHost(progress.server), round: progress.round, attempt: progress.attempt };
  return progress.phase === 'trying'
    ? t('identity.serverTrying', params)
    : t('identity.serverWaiting', { ...params, seconds: secondsUntil(progress.nextAt, now) });
}

// The wall clock, re-read every second while `ticking`, so that a countdown moves.
function useSecondClock(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

export interface ServerConnectionPanelProps {
  servers: readonly ServerAvailability[];
  activeServer: string | null;
  progress: ServerProgress | null;
  exhausted: boolean;
  internet: InternetState;
  retryDisabled: boolean;
  retry(): void;
  check(): void;
  /** Leaves out the explanation of the fixed server order. */
  compact?: boolean;
}

export function ServerConnectionPanel(props: ServerConnectionPanelProps) {
  const { servers, activeServer, progress, exhausted, internet, retryDisabled, retry, check, compact = false } = props;
  const { t } = useI18n();
  const now = useSecondClock(progress?.phase === 'waiting');
  const checking = servers.some((s) => s.checking);

  return (
    <div className="velto-server-panel">
      {!compact && <p className="velto-server-fixed">{t('identity.fixedServer')}</p>}
      <ul className="velto-server-list" aria-label={t('identity.server')}>
        {servers.map((s) => (
          <li key={s.server} className="velto-server-row">
            <span className={lightClass(s.light, s.checking)} aria-hidden="true" />
            <span className="velto-server-host">{serverHost(s.server)}</span>
            <span className="velto-server-status">{serverStatus(t, s, s.server === activeServer)}</span>
            {s.light === 'offline' && <span className="velto-server-diagnosis">{t(diagnosisKey(s.diagnosis))}</span>}
          </li>
        ))}
      </ul>
      <div className="velto-server-progress" role="status" aria-live="polite">
        {progress && <p>{progressText(t, progress, now)}</p>}
        {!progress && exhausted && (
          <>
            <p>{t('identity.serverAttemptsFinished')}</p>
            <p>{t(INTERNET_KEYS[internet])}</p>
          </>
        )}
      </div>
      <div className="velto-server-actions">
        {exhausted && !progress && (
          <button type="button" className="primary" disabled={retryDisabled} onClick={retry}>
            {t('identity.serverRetry')}
          </button>
        )}
        {/* Kept focusable while a check runs, so that the keyboard does not lose its place. */}
        <button type="button" aria-disabled={checking} onClick={() => !checking && check()}>
          {checking ? t('identity.serverChecking') : t('identity.testServer')}
        </button>
      </div>
    </div>
  );
}

export interface ServerConnectionIndicatorProps {
  servers: readonly ServerAvailability[];
  activeServer: string | null;
  progress: ServerProgress | null;
  /** Opens the settings at their server section. */
  onOpenSettings(): void;
}

export function ServerConnectionIndicator({ servers, activeServer, progress, onOpenSettings }: ServerConnectionIndicatorProps) {
  const { t } = useI18n();
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const tooltip = useId();
  const light = aggregateServerLight(servers, progress);
  // A probe, or an attempt's probe and login, is running.
  const inFlight = progress?.phase === 'trying' || servers.some((s) => s.checking);
  const label = `${t('identity.server')}: ${t(LIGHT_KEYS[light])}. ${t('identity.serverOpenSettings')}`;
  const shown = (hovered || focused) && !dismissed;

  return (
    <span
      className="velto-server-indicator"
      onMouseEnter={() => {
        setHovered(true);
        setDismissed(false);
      }}
      onMouseLeave={() => setHovered(false)}
    >
      <button
        type="button"
        className="velto-icon-button"
        aria-label={label}
        aria-describedby={shown ? tooltip : undefined}
        onFocus={() => {
          setFocused(true);
          setDismissed(false);
        }}
        onBlur={() => setFocused(false)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') setDismissed(true);
        }}
        onClick={onOpenSettings}
      >
        <span className={lightClass(light, inFlight)} aria-hidden="true" />
      </button>
      {shown && (
        <span role="tooltip" id={tooltip} className="velto-server-tooltip">
          {servers.map((s) => (
            <span key={s.server} className="velto-server-tooltip-line">
              {serverHost(s.server)}: {serverStatus(t, s, s.server === activeServer)}
            </span>
          ))}
        </span>
      )}
    </span>
  );
}
