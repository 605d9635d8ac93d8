// The dialog of a file-manager send request: the files and their sizes, one connection
// to choose, and Send or Continue without sending. The engine in shellSend.ts polls the
// native side and holds the request; this view only renders it.
import { useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { formatFileSize } from './fileTransferState';
import {
  overLimit,
  requestTotal,
  SHELL_SELECTION_KEYS,
  ShellSendEngine,
  shownRequest,
  type FileSendTarget,
} from './shellSend';
import './shellSend.css';

export type { FileSendTarget } from './shellSend';

export interface ShellSendPanelProps {
  enabled: boolean;
  targets: readonly FileSendTarget[];
  service?: boolean;
}

// Keeps Tab and Shift+Tab among the dialog's enabled buttons and inputs.
function wrapTab(event: KeyboardEvent<HTMLElement>): void {
  if (event.key !== 'Tab') return;
  const enabled = [...event.currentTarget.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input')].filter((el) => !el.disabled);
  // A radio group is one stop: its checked radio, or its first one while none is.
  const controls = enabled.filter((el) => {
    if (!(el instanceof HTMLInputElement) || el.type !== 'radio') return true;
    const group = enabled.filter((o): o is HTMLInputElement => o instanceof HTMLInputElement && o.type === 'radio' && o.name === el.name);
    const checked = group.find((o) => o.checked);
    return checked ? checked === el : group[0] === el;
  });
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  const first = controls[0]!;
  const last = controls[controls.length - 1]!;
  const active = document.activeElement as HTMLButtonElement | HTMLInputElement | null;
  const inside = !!active && controls.includes(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

export function ShellSendPanel({ enabled, targets, service = false }: ShellSendPanelProps) {
  const { t, locale } = useI18n();
  const labels = { unknownPeer: t('identity.unknownPeer'), serviceConnection: t('identity.shellSendServiceConnection') };
  const labelsRef = useRef(labels);
  labelsRef.current = labels;
  const [engine] = useState(
    () =>
      new ShellSendEngine({
        invoke: (command, args) => shell().invoke(command, args),
        listen: (event, handler) => shell().listen(event, handler),
        service,
        get labels() {
          return labelsRef.current;
        },
      }),
  );
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const ids = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  const alertRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    engine.setTargets(targets);
  }, [engine, targets]);

  useEffect(() => {
    if (!enabled || !inShell()) return;
    engine.start();
    return () => engine.stop();
  }, [engine, enabled]);

  const request = shownRequest(state);
  const requestId = request?.requestId ?? null;
  const selectionError = state.selectionError;
  // A new request takes the focus, and so does one that waited behind a selection alert.
  useEffect(() => {
    if (requestId && !selectionError) dialogRef.current?.focus();
  }, [requestId, selectionError]);
  useEffect(() => {
    if (selectionError) alertRef.current?.focus();
  }, [selectionError]);

  if (!enabled) return null;

  if (selectionError) {
    return (
      <div className="velto-backdrop">
        <div
          className="velto-dialog velto-shell-send"
          role="alertdialog"
          aria-modal="true"
          aria-labelledby={`${ids}-etitle`}
          aria-describedby={`${ids}-emessage`}
          onKeyDown={(event) => {
            wrapTab(event);
            if (event.key === 'Escape') {
              event.preventDefault();
              engine.clearSelectionError();
            }
          }}
        >
          <h2 id={`${ids}-etitle`}>{t('identity.shellSendTitle')}</h2>
          <p id={`${ids}-emessage`}>{t(SHELL_SELECTION_KEYS[selectionError])}</p>
          <div className="velto-dialog-actions">
            <button type="button" ref={alertRef} className="primary" onClick={() => engine.clearSelectionError()}>
              {t('identity.shellSendContinue')}
            </button>
          </div>
        </div>
      </div>
    );
  }

  const errorText = state.error ? t(state.error === 'failed' ? 'identity.shellSendFailed' : state.error) : null;
  if (!request) {
    return errorText ? (
      <p role="alert" className="velto-error">
        {errorText}
      </p>
    ) : null;
  }

  const eligible = engine.eligible();
  const chosen = engine.chosen();
  const total = requestTotal(request);
  const over = chosen ? overLimit(request, chosen.maxFileBytes) : false;
  const size = (n: number | null) => formatFileSize(n, locale);
  return (
    <div className="velto-backdrop">
      <div
        ref={dialogRef}
        tabIndex={-1}
        className="velto-dialog velto-shell-send"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${ids}-title`}
        onKeyDown={(event) => {
          wrapTab(event);
          if (event.key === 'Escape' && !state.busy) {
            event.preventDefault();
            void engine.dismiss();
          }
        }}
      >
        <h2 id={`${ids}-title`}>{t('identity.shellSendTitle')}</h2>
        <ul className="velto-shell-send-files">
          {request.fileNames.map((name, i) => (
            <li key={`${i}-${name}`}>
              <bdi>{name}</bdi>{' '}
              <span className="velto-shell-send-size">{size(request.fileSizes[i] ?? null)}</span>
            </li>
          ))}
        </ul>
        <p>
          {t('identity.fileSelectedTotal')}: {size(total)}
        </p>
        {total === null && <p className="velto-hint">{t('identity.fileSelectionSizeUnknown')}</p>}
        {eligible.length > 0 ? (
          <fieldset className="velto-shell-send-targets" role="radiogroup" aria-labelledby={`${ids}-choose`}>
            <legend id={`${ids}-choose`}>{t('identity.shellSendChooseTarget')}</legend>
            {eligible.map((target) => (
              <label key={target.id} className="velto-shell-send-target">
                <input
                  type="radio"
                  name={`${ids}-target`}
                  value={target.id}
                  checked={chosen?.id === target.id}
                  disabled={state.busy}
                  onChange={() => engine.choose(target.id)}
                />
                <span className="velto-shell-send-target-name">
                  <bdi>{target.name}</bdi>
                </span>{' '}
                <span className="velto-shell-send-target-detail">
                  <bdi>{target.detail}</bdi>
                </span>
              </label>
            ))}
          </fieldset>
        ) : (
          <p>{t('identity.shellSendNoTargets')}</p>
        )}
        <p className="velto-hint">{t('identity.shellSendTargetNotice')}</p>
        {chosen && <p>{t('identity.fileTargetLimit', { limit: size(chosen.maxFileBytes) })}</p>}
        {chosen && over && (
          <p role="alert" className="velto-error">
            {total === null
              ? t('identity.fileSizeLimit')
              : t('identity.fileSelectionOverLimit', { total: size(total), limit: size(chosen.maxFileBytes) })}
          </p>
        )}
        {chosen?.busy && (
          <p role="alert" className="velto-error">
            {t('identity.shellSendTargetBusy')}
          </p>
        )}
        {errorText && (
          <p role="alert" className="velto-error">
            {errorText}
          </p>
        )}
        <div className="velto-dialog-actions">
          <button type="button" disabled={state.busy} onClick={() => void engine.dismiss()}>
            {t('identity.shellSendContinue')}
          </button>
          <button type="button" className="primary" disabled={!engine.canSend()} onClick={() => void engine.send()}>
            {t('identity.sendFile')}
          </button>
        </div>
      </div>
    </div>
  );
}
