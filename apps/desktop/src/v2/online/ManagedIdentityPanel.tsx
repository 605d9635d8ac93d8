// The list of managed identities and its editors. It shows a snapshot and asks through
// `run`; whoever renders it (the desk window, or window "main" outside the shell)
// carries the action to the runner of window "main".
import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import type { ManagedIdentity } from './client';
import {
  IDENTITY_FILTERS,
  groupIdentities,
  identityLight,
  identityShownId,
  lightDescriptionKeys,
  readyForAccess,
  updateCancellable,
  type IdentityFilter,
} from './identityList';
import {
  DESK_ERRORS,
  MAX_IDENTITY_GROUP,
  MAX_IDENTITY_NAME,
  MAX_PASSWORD_FIELD,
  USERNAME_PATTERN,
  updatePending,
  type DeskAction,
  type DeskCredential,
  type DeskOutcome,
  type DeskSnapshot,
} from './managedIdentities';
import { EMPTY_PASSWORD, ServiceConnectionForm, ServicePasswordChange, ServicePasswordField, newPasswordAcceptable, type NewPassword } from './ServicePasswordField';
import './identities.css';

type Confirm = 'suspend' | 'delete' | 'revoke';

/** The update that changes only whether the identity is enabled: every other field as it is. */
function enabledUpdate(identity: ManagedIdentity, enabled: boolean): Extract<DeskAction, { kind: 'update' }> {
  return {
    kind: 'update',
    id: identity.id,
    name: identity.name,
    group: identity.group ?? '',
    ...(identity.username ? { username: identity.username } : {}),
    enabled,
  };
}
type Editor =
  | { type: 'create' }
  | { type: 'edit'; id: string }
  | { type: 'connect'; id: string; notice?: string }
  | { type: 'password'; id: string }
  | { type: 'update'; id: string }
  | { type: 'confirm'; kind: Confirm; id: string; count: number };

const shownCode = (code: string) => (DESK_ERRORS.has(code) || code === 'clipboard_unavailable' ? code : 'server_error');

async function copyText(text: string): Promise<void> {
  if (inShell()) {
    await shell().invoke('set_clipboard_text', { text });
    return;
  }
  await navigator.clipboard.writeText(text);
}

export interface IdentityManagementPanelProps {
  snapshot: DeskSnapshot;
  run: (action: DeskAction) => Promise<DeskOutcome>;
  close?: () => void;
}

export function IdentityManagementPanel({ snapshot, run, close }: IdentityManagementPanelProps) {
  const { t, locale } = useI18n();
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<IdentityFilter>('all');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [menu, setMenu] = useState<string | null>(null);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [credential, setCredential] = useState<DeskCredential | null>(null);
  const [copied, setCopied] = useState(false);
  const [savedHere, setSavedHere] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [scope, setScope] = useState(snapshot.scope);
  const promptHandled = useRef(0);
  const searchId = useId();
  const filterId = useId();

  const busy = running || snapshot.busy;
  const identities = snapshot.identities;
  const byId = (id: string) => identities.find((i) => i.id === id) ?? null;

  // A new scope is another owner: nothing of the old one stays.
  if (snapshot.scope !== scope) {
    setScope(snapshot.scope);
    setQuery('');
    setFilter('all');
    setCollapsed(new Set());
    setMenu(null);
    setEditor(null);
    setCredential(null);
    setError(null);
    setNotice(null);
    promptHandled.current = 0;
  }

  const latest = useRef({ editor, menu, close });
  latest.current = { editor, menu, close };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const { editor: open, menu: shownMenu, close: closeWindow } = latest.current;
      if (open) setEditor(null);
      else if (shownMenu) setMenu(null);
      else if (closeWindow) closeWindow();
      else return;
      e.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  // A password prompt of the application opens the connection form.
  const prompt = snapshot.passwordPrompt;
  useEffect(() => {
    if (!prompt || prompt.request <= promptHandled.current || busy) return;
    const identity = identities.find((i) => i.id === prompt.id);
    if (!identity || !readyForAccess(identity) || identity.id === snapshot.localIdentityId) return;
    promptHandled.current = prompt.request;
    setQuery('');
    setFilter('all');
    setCollapsed(new Set());
    setMenu(null);
    setError(null);
    setEditor({ type: 'connect', id: identity.id });
  }, [prompt, busy, identities, snapshot.localIdentityId]);

  /** Runs one action; answers its outcome, or null when another one runs. */
  const act = async (action: DeskAction, opts: { keepEditor?: boolean } = {}): Promise<DeskOutcome | null> => {
    if (running) return null;
    setRunning(true);
    setError(null);
    setNotice(null);
    try {
      const outcome = await run(action);
      if (outcome.error) setError(shownCode(outcome.error));
      if (outcome.notice === 'verify_main') setNotice(t('identity.serviceVerificationInMain'));
      if (outcome.notice === 'remember_failed')
        setNotice(t(outcome.credential ? 'identity.serviceCreatedPasswordSaveFailed' : 'identity.serviceRememberUnavailable'));
      if (!outcome.error && action.kind !== 'refresh' && action.kind !== 'remember' && !opts.keepEditor) setEditor(null);
      return outcome;
    } finally {
      setRunning(false);
    }
  };

  const changeQuery = (next: string) => {
    setQuery(next);
    setCollapsed(new Set());
  };
  const changeFilter = (next: IdentityFilter) => {
    setFilter(next);
    setCollapsed(new Set());
  };

  const groups = groupIdentities(identities, query, filter, locale);
  const shownCount = groups.reduce((n, g) => n + g.shown.length, 0);
  const allCollapsed = groups.length > 0 && groups.every((g) => collapsed.has(g.key));
  const connected = new Set(snapshot.connectedIdentityIds);

  const connect = async (identity: ManagedIdentity) => {
    if (connected.has(identity.id)) {
      await act({ kind: 'focus', id: identity.id });
      return;
    }
    if (identity.id === snapshot.localIdentityId) {
      setError('self_connection');
      return;
    }
    if (!snapshot.canRememberPassword) {
      setError(null);
      setEditor({ type: 'connect', id: identity.id });
      return;
    }
    const saved = await act({ kind: 'saved', id: identity.id }, { keepEditor: true });
    if (!saved || saved.error) return;
    if (!saved.remembered) {
      setEditor({ type: 'connect', id: identity.id });
      return;
    }
    const outcome = await act({ kind: 'connect', id: identity.id, password: '', useSaved: true });
    if (outcome?.error === 'authentication_failed') {
      setError(null);
      setEditor({ type: 'connect', id: identity.id, notice: t('identity.errors.saved_service_password_invalid') });
    }
  };

  const deviceUpdate = async (identity: ManagedIdentity) => {
    if (!snapshot.canRememberPassword) {
      setEditor({ type: 'update', id: identity.id });
      return;
    }
    const outcome = await act({ kind: 'deviceUpdate', id: identity.id, password: '', useSaved: true }, { keepEditor: true });
    if (outcome?.error === 'service_update_password_required') {
      setError(null);
      setEditor({ type: 'update', id: identity.id });
    } else if (outcome?.error === 'saved_service_password_invalid') setEditor({ type: 'update', id: identity.id });
  };

  const card = (identity: ManagedIdentity) => {
    const isConnected = connected.has(identity.id);
    const isConnecting = snapshot.connectingIdentityId === identity.id;
    const connectDisabled =
      busy ||
      (!isConnected &&
        (identity.id === snapshot.localIdentityId ||
          snapshot.connectingIdentityId !== null ||
          identity.reauthRequired === true ||
          !identity.enabled ||
          !identity.ready));
    const light = identityLight(identity);
    const description = lightDescriptionKeys(identity)
      .map((k) => t(k))
      .join(' · ');
    const others = identity.connectionPresence?.otherControllers ?? [];
    const editable = identity.editable !== false;
    const eligible = snapshot.updateEligibleIds.includes(identity.id);
    const menuOpen = menu === identity.id;
    const update = identity.deviceUpdate;
    let updateText: string | null = null;
    if (update) {
      if (update.phase === 'queued' && !identity.online && update.expiresAt !== undefined) {
        const date = new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(update.expiresAt));
        updateText = `${t('identity.serviceUpdateOfflineQueued')} ${date}`;
      } else if (update.phase === 'preparing' && isConnected) updateText = t('identity.serviceUpdateProgress.preparing');
      else if ((update.phase === 'failed' || update.phase === 'cancelled') && update.error) updateText = t(`identity.errors.${shownCode(update.error)}`);
      else updateText = t(`identity.serviceUpdateProgress.${update.phase}`);
    }
    const menuItem = (label: string, onClick: () => void, disabled = false) => (
      <li role="none">
        <button
          type="button"
          role="menuitem"
          disabled={disabled}
          onClick={() => {
            setMenu(null);
            onClick();
          }}
        >
          {label}
        </button>
      </li>
    );
    const offerVersion = identity.serviceUpdateVersion;
    return (
      <li key={identity.id} className="velto-identity-card" aria-label={identity.name}>
        <div className="velto-identity-head">
          <span className={`velto-identity-light velto-light-${light}`} role="img" aria-label={description} title={description} />
          <h4>{identity.name}</h4>
          {others.length > 0 && (
            <span className="velto-identity-badge" title={t('identity.subaccountOtherConnections')}>
              {`${others.length} · ${others.map((o) => o.name || t('identity.unknownPeer')).join(', ')}`}
            </span>
          )}
          <button type="button" className="primary" disabled={connectDisabled} onClick={() => void connect(identity)}>
            {isConnected ? t('identity.subaccountConnected') : isConnecting ? t('identity.subaccountConnecting') : t('identity.connect')}
          </button>
          <button type="button" aria-expanded={menuOpen} aria-haspopup="menu" onClick={() => setMenu(menuOpen ? null : identity.id)}>
            {t('identity.subaccountActions')}
          </button>
        </div>
        {menuOpen && (
          <ul role="menu" className="velto-identity-menu" aria-label={`${identity.name} · ${t('identity.subaccountActions')}`}>
            {editable &&
              identity.shared !== true &&
              identity.serviceUpdate &&
              menuItem(
                offerVersion ? `${t('identity.deviceServiceUpdate')} · ${offerVersion}` : t('identity.deviceServiceUpdate'),
                () => void deviceUpdate(identity),
                busy || updatePending(identity) || !offerVersion || !eligible,
              )}
            {editable && updateCancellable(identity) && menuItem(t('identity.cancelServiceUpdate'), () => void act({ kind: 'cancelDeviceUpdate', id: identity.id }), busy)}
            {menuItem(t('identity.identityEdit'), () => setEditor({ type: 'edit', id: identity.id }), busy || !editable)}
            {identity.enabled
              ? menuItem(
                  t('identity.freezeSubaccount'),
                  () => setEditor({ type: 'confirm', kind: 'suspend', id: identity.id, count: identity.activeConnections ?? 0 }),
                  busy || !editable,
                )
              : menuItem(
                  t('identity.activateSubaccount'),
                  () => void act(enabledUpdate(identity, true)),
                  busy || !editable,
                )}
            {menuItem(t('identity.servicePasswordChange'), () => setEditor({ type: 'password', id: identity.id }), busy || !editable)}
            {menuItem(
              t('identity.serviceRevokeAccess'),
              () => setEditor({ type: 'confirm', kind: 'revoke', id: identity.id, count: identity.activeConnections ?? 0 }),
              busy || !editable,
            )}
            {menuItem(
              t('identity.identityDelete'),
              () => setEditor({ type: 'confirm', kind: 'delete', id: identity.id, count: identity.activeConnections ?? 0 }),
              busy || !editable,
            )}
          </ul>
        )}
        <dl className="velto-identity-facts">
          <dt>{t('identity.childId')}</dt>
          <dd>{identityShownId(identity)}</dd>
          <dt>{t('identity.activeDevice')}</dt>
          <dd>{identity.activeDevice ?? '—'}</dd>
          {identity.serviceUpdate && (
            <>
              <dt>{t('identity.serviceInstalledVersion')}</dt>
              <dd>{identity.serviceUpdate.version}</dd>
            </>
          )}
        </dl>
        {identity.reauthRequired && <p className="velto-help">{t('identity.serviceReauthorizationHelp')}</p>}
        {identity.online && !identity.ready && <p className="velto-help">{t('identity.permissionWaiting')}</p>}
        {updateText && <p className="velto-help">{updateText}</p>}
      </li>
    );
  };

  const editorView = (): ReactNode => {
    if (!editor) return null;
    if (editor.type === 'create' || editor.type === 'edit') {
      const identity = editor.type === 'edit' ? byId(editor.id) : null;
      return (
        <IdentityForm
          key={editor.type === 'edit' ? editor.id : 'create'}
          identity={identity}
          creating={editor.type === 'create'}
          groups={[...new Set(identities.map((i) => (i.group ?? '').trim()).filter((g) => g !== ''))]}
          busy={busy}
          canRemember={snapshot.canRememberPassword}
          onCancel={() => setEditor(null)}
          onSubmit={async (fields) => {
            if (editor.type === 'edit') {
              const current = byId(editor.id);
              if (!current) {
                setError('permission_denied');
                return;
              }
              await act({ kind: 'update', id: current.id, name: fields.name, group: fields.group, ...(fields.username ? { username: fields.username } : {}), enabled: current.enabled });
              return;
            }
            if (!newPasswordAcceptable(fields.password)) {
              setError('service_password_weak');
              return;
            }
            const outcome = await act({
              kind: 'create',
              name: fields.name,
              group: fields.group,
              ...(fields.username ? { username: fields.username } : {}),
              password: fields.password.password,
              ...(snapshot.canRememberPassword && fields.remember ? { remember: true } : {}),
            });
            if (outcome?.credential) {
              setCredential(outcome.credential);
              setCopied(false);
              setSavedHere(outcome.remembered === true);
            }
          }}
        />
      );
    }
    const identity = byId(editor.id);
    if (!identity) return null;
    if (editor.type === 'connect') {
      return (
        <ServiceConnectionForm
          key={identity.id}
          name={identity.name}
          busy={busy}
          canRemember={snapshot.canRememberPassword}
          notice={editor.notice}
          onCancel={() => setEditor(null)}
          onSubmit={(password, remember) => void act({ kind: 'connect', id: identity.id, password, useSaved: false, remember })}
        />
      );
    }
    if (editor.type === 'password') {
      return (
        <ServicePasswordChange
          key={identity.id}
          name={identity.name}
          busy={busy}
          onCancel={() => setEditor(null)}
          onSubmit={(request) => void act({ kind: 'password', id: identity.id, ...request })}
        />
      );
    }
    if (editor.type === 'update')
      return (
        <UpdateForm
          key={identity.id}
          identity={identity}
          busy={busy}
          onCancel={() => setEditor(null)}
          onSubmit={(password) => void act({ kind: 'deviceUpdate', id: identity.id, password, useSaved: false })}
        />
      );
    const texts: Record<Confirm, [string, string, string]> = {
      suspend: ['identity.identityDisableTitle', 'identity.identityDisableNotice', 'identity.disable'],
      delete: ['identity.identityDeleteTitle', 'identity.identityDeleteNotice', 'identity.identityDelete'],
      revoke: ['identity.serviceRevokeAccess', 'identity.serviceRevokeNotice', 'identity.serviceRevokeVerify'],
    };
    const [title, body, confirm] = texts[editor.kind];
    const count = editor.count;
    const confirmAction = (): DeskAction =>
      editor.kind === 'suspend'
        ? { ...enabledUpdate(identity, false), confirmedActiveConnections: count }
        : { kind: editor.kind, id: identity.id, confirmedActiveConnections: count };
    return (
      <ConfirmBox title={title} name={identity.name}>
        <p>{t(body, { name: identity.name })}</p>
        <p>{`${t('identity.activeConnections')}: ${count}`}</p>
        <div className="velto-settings-actions">
          <button type="button" className="primary" autoFocus disabled={busy} onClick={() => void act(confirmAction())}>
            {t(confirm)}
          </button>
          <button type="button" onClick={() => setEditor(null)}>
            {t('identity.cancel')}
          </button>
        </div>
      </ConfirmBox>
    );
  };

  return (
    <section className="velto-identities" aria-label={t('identity.accountsDevices')}>
      <header className="velto-identities-head">
        <h2>{t('identity.identities')}</h2>
        <p className="velto-identities-owner">{snapshot.owner}</p>
        <div className="velto-settings-actions">
          <button type="button" disabled={busy} onClick={() => setEditor({ type: 'create' })}>
            {t('identity.addSubaccount')}
          </button>
          <button type="button" disabled={busy} onClick={() => void act({ kind: 'refresh' })}>
            {t('identity.refreshIdentities')}
          </button>
        </div>
      </header>
      {error && (
        <p role="alert" className="velto-error">
          {t(`identity.errors.${error}`)}
        </p>
      )}
      {notice && (
        <p role="status" className="velto-notice">
          {notice}
        </p>
      )}
      {credential && (
        <CredentialPanel
          credential={credential}
          copied={copied}
          savedHere={savedHere}
          busy={busy}
          canRemember={snapshot.canRememberPassword}
          onCopy={async () => {
            try {
              await copyText(credential.password);
              setCopied(true);
            } catch {
              setError('clipboard_unavailable');
            }
          }}
          onRemember={async () => {
            if (!credential.identityId) return;
            const outcome = await act({ kind: 'remember', id: credential.identityId, password: credential.password });
            if (outcome?.remembered) setSavedHere(true);
          }}
          onDismiss={() => setCredential(null)}
        />
      )}
      {editorView()}
      <div className="velto-identities-tools">
        <label htmlFor={searchId}>{t('identity.identitySearch')}</label>
        <input id={searchId} type="search" placeholder={t('identity.identitySearchPlaceholder')} value={query} onChange={(e) => changeQuery(e.target.value)} />
        <label htmlFor={filterId}>{t('identity.historyFilter')}</label>
        <select id={filterId} value={filter} onChange={(e) => changeFilter(e.target.value as IdentityFilter)}>
          {IDENTITY_FILTERS.map((f) => (
            <option key={f} value={f}>
              {t(`identity.subaccountFilter${f[0]!.toUpperCase()}${f.slice(1)}`)}
            </option>
          ))}
        </select>
      </div>
      {identities.length === 0 ? (
        <p className="velto-help">{t('identity.empty')}</p>
      ) : shownCount === 0 ? (
        <p className="velto-help">{t('identity.identitySearchEmpty')}</p>
      ) : (
        <>
          <div className="velto-identities-summary">
            <p role="status">{t('identity.identitySearchCount', { count: shownCount, total: identities.length })}</p>
            <button type="button" onClick={() => setCollapsed(allCollapsed ? new Set() : new Set(groups.map((g) => g.key)))}>
              {t(allCollapsed ? 'identity.subaccountGroupsExpand' : 'identity.subaccountGroupsCollapse')}
            </button>
            <p className="velto-help">{t('identity.subaccountGroupCountOrder')}</p>
          </div>
          {groups.map((g) => {
            const open = !collapsed.has(g.key);
            const name = g.key === '' ? t('identity.identityUngrouped') : g.key;
            return (
              <section key={`g:${g.key}`} className="velto-identity-group" aria-label={name}>
                <h3>
                  <button
                    type="button"
                    aria-expanded={open}
                    title={t('identity.subaccountGroupToggle')}
                    onClick={() => {
                      const next = new Set(collapsed);
                      if (open) next.add(g.key);
                      else next.delete(g.key);
                      setCollapsed(next);
                    }}
                  >
                    <span aria-hidden="true">{open ? '▾' : '▸'}</span> {name}{' '}
                    <span className="velto-identity-counts" title={t('identity.subaccountGroupCounts')}>
                      {g.counts.join('/')}
                    </span>
                  </button>
                </h3>
                {open && <ul className="velto-identity-cards">{g.shown.map(card)}</ul>}
              </section>
            );
          })}
        </>
      )}
    </section>
  );
}

function ConfirmBox({ title, name, children }: { title: string; name: string; children: ReactNode }) {
  const { t } = useI18n();
  const heading = useId();
  return (
    <section className="velto-card velto-confirm velto-identity-editor" role="alertdialog" aria-labelledby={heading}>
      <h3 id={heading}>{`${t(title)} · ${name}`}</h3>
      {children}
    </section>
  );
}

interface IdentityFields {
  name: string;
  group: string;
  username: string | null;
  password: NewPassword;
  remember: boolean;
}

function IdentityForm({
  identity,
  creating,
  groups,
  busy,
  canRemember,
  onSubmit,
  onCancel,
}: {
  identity: ManagedIdentity | null;
  creating: boolean;
  groups: string[];
  busy: boolean;
  canRemember: boolean;
  onSubmit: (fields: IdentityFields) => void | Promise<void>;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  const heading = useId();
  const list = useId();
  const [name, setName] = useState(identity?.name ?? '');
  const [group, setGroup] = useState(identity?.group ?? '');
  const [username, setUsername] = useState(identity?.username ?? '');
  const [password, setPassword] = useState<NewPassword>(EMPTY_PASSWORD);
  const [remember, setRemember] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || name.trim() === '') return;
    const user = username.trim();
    void onSubmit({ name: name.trim(), group: group.trim(), username: user === '' ? null : user, password, remember });
  };
  return (
    <form className="velto-card velto-identity-editor" aria-labelledby={heading} onSubmit={submit}>
      <h3 id={heading}>{creating ? t('identity.createIdentity') : `${identity?.name ?? ''} · ${t('identity.identityEdit')}`}</h3>
      <label>
        <span>{t('identity.identityName')}</span>
        <input required autoFocus maxLength={MAX_IDENTITY_NAME} disabled={busy} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        <span>{t('identity.identityGroup')}</span>
        <input
          maxLength={MAX_IDENTITY_GROUP}
          list={list}
          placeholder={t('identity.identityGroupExample')}
          disabled={busy}
          value={group}
          onChange={(e) => setGroup(e.target.value)}
        />
        <datalist id={list}>
          {groups.map((g) => (
            <option key={g} value={g} />
          ))}
        </datalist>
      </label>
      <label>
        <span>{t('identity.childUsername')}</span>
        <input
          minLength={3}
          maxLength={32}
          pattern={USERNAME_PATTERN.source.slice(1, -1)}
          autoCapitalize="none"
          spellCheck={false}
          disabled={busy}
          value={username}
          onChange={(e) => setUsername(e.target.value.toLowerCase())}
        />
      </label>
      {creating && (
        <>
          <ServicePasswordField value={password} onChange={setPassword} disabled={busy} />
          {canRemember && (
            <label className="velto-identity-check">
              <input type="checkbox" checked={remember} disabled={busy} onChange={(e) => setRemember(e.target.checked)} />
              <span>{t('identity.serviceSavePasswordHere')}</span>
            </label>
          )}
        </>
      )}
      <div className="velto-settings-actions">
        <button type="submit" className="primary" disabled={busy || name.trim() === ''}>
          {creating ? t('identity.createIdentity') : t('identity.identitySave')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('identity.cancel')}
        </button>
      </div>
    </form>
  );
}

function UpdateForm({ identity, busy, onSubmit, onCancel }: { identity: ManagedIdentity; busy: boolean; onSubmit: (password: string) => void; onCancel: () => void }) {
  const { t } = useI18n();
  const heading = useId();
  const [password, setPassword] = useState('');
  return (
    <form
      className="velto-card velto-identity-editor"
      aria-labelledby={heading}
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && password !== '') onSubmit(password);
      }}
    >
      <h3 id={heading}>{`${t('identity.deviceServiceUpdate')} · ${identity.name}`}</h3>
      {!identity.online && <p className="velto-help">{t('identity.serviceUpdateOfflineNotice')}</p>}
      <label>
        <span>{t('identity.targetPassword')}</span>
        <input type="password" autoFocus maxLength={MAX_PASSWORD_FIELD} disabled={busy} value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      <div className="velto-settings-actions">
        <button type="submit" className="primary" disabled={busy || password === ''}>
          {t('identity.deviceServiceUpdate')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('identity.cancel')}
        </button>
      </div>
    </form>
  );
}

function CredentialPanel({
  credential,
  copied,
  savedHere,
  busy,
  canRemember,
  onCopy,
  onRemember,
  onDismiss,
}: {
  credential: DeskCredential;
  copied: boolean;
  savedHere: boolean;
  busy: boolean;
  canRemember: boolean;
  onCopy: () => void | Promise<void>;
  onRemember: () => void | Promise<void>;
  onDismiss: () => void;
}) {
  const { t } = useI18n();
  const heading = useId();
  const passwordId = useId();
  const idField = useId();
  return (
    <section className="velto-card velto-identity-credential" aria-labelledby={heading}>
      <h3 id={heading}>{t('identity.saveCredential')}</h3>
      <label htmlFor={idField}>{t('identity.childId')}</label>
      <input id={idField} readOnly value={credential.loginId} />
      <label htmlFor={passwordId}>{t('identity.password')}</label>
      <input id={passwordId} readOnly value={credential.password} />
      <div className="velto-settings-actions">
        <button type="button" onClick={() => void onCopy()}>
          {copied ? `✓ ${t('identity.copied')}` : t('identity.copyPassword')}
        </button>
        {canRemember && !savedHere && (
          <button type="button" disabled={busy} onClick={() => void onRemember()}>
            {t('identity.serviceSavePasswordHere')}
          </button>
        )}
        <button type="button" onClick={onDismiss}>
          {t('identity.dismiss')}
        </button>
      </div>
      {savedHere && <p role="status">{t('identity.servicePasswordSavedHere')}</p>}
    </section>
  );
}
