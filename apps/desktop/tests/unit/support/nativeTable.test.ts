// @vitest-environment node
// The fake native side answers as the router does: argument errors first, then the
// window check, then this platform's answer; the cases are the native router tests'.
import { describe, expect, it } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { NativeTable } from '../../support/nativeTable';

type Outcome = { ok: unknown } | { err: string };

async function call(table: NativeTable, label: string, name: string, args: unknown): Promise<Outcome> {
  try {
    return { ok: await table.invoke(name, args, label) };
  } catch (error) {
    return { err: (error as { code: string }).code };
  }
}

const missing = (command: string, key: string): Outcome => ({
  err: `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`,
});
const isArgumentError = (o: Outcome, key: string) => 'err' in o && o.err.startsWith(`invalid args \`${key}\``);

const denied = { err: 'permission_denied' };
const nul = { ok: null };
const wrongWindow = { err: 'machine_main_window_required' };
const unsupported = { err: 'machine_platform_unsupported' };

describe('router texts', () => {
  it('unknown names, argument errors before the window, and the shell commands', async () => {
    const t = new NativeTable();
    for (const name of ['Legal_Status', 'legal_stat', 'legal_status ', 'no_such_command']) {
      expect(await call(t, 'main', name, {})).toEqual({ err: `Command ${name} not found` });
    }
    const topo = 'set_session_topology';
    const ids = {
      sessionId: '11111111-0000-4000-8000-000000000001',
      hostDeviceId: 'aaaaaaaa-0000-4000-8000-000000000001',
      controllerDeviceId: 'bbbbbbbb-0000-4000-8000-000000000002',
    };
    expect(await call(t, 'startup', topo, ids)).toEqual(missing(topo, 'leaseMs'));
    expect(await call(t, 'main', topo, { ...ids, leaseMs: -1 })).toEqual({
      err: 'invalid args `leaseMs` for command `set_session_topology`: invalid value: integer `-1`, expected u64',
    });
    expect(await call(t, 'main', topo, { ...ids, leaseMs: 1.5 })).toEqual({
      err: 'invalid args `leaseMs` for command `set_session_topology`: invalid type: floating point `1.5`, expected u64',
    });
    expect(await call(t, 'startup', topo, { ...ids, leaseMs: 5000 })).toEqual({ err: 'input_main_window_required' });
    expect(await call(t, 'main', topo, { ...ids, leaseMs: 5000, extra: [1] })).toEqual(nul);
    expect(await call(t, 'main', topo, { ...ids, leaseMs: 35001 })).toEqual(denied);
    // The reverse link would close a loop; equal ends are a self connection.
    const reverse = { sessionId: '22222222-0000-4000-8000-000000000001', hostDeviceId: ids.controllerDeviceId, controllerDeviceId: ids.hostDeviceId };
    expect(await call(t, 'main', topo, { ...reverse, leaseMs: 5000 })).toEqual({ err: 'connection_cycle' });
    expect(await call(t, 'main', topo, { ...reverse, controllerDeviceId: reverse.hostDeviceId.toUpperCase(), leaseMs: 5000 })).toEqual({
      err: 'self_connection',
    });
    expect(await call(t, 'main', topo, { ...ids, leaseMs: 0 })).toEqual(nul);
    expect(await call(t, 'main', topo, { ...reverse, leaseMs: 5000 })).toEqual(nul);

    expect(await call(t, 'main', 'save_account_refresh', { server: 'x' })).toEqual(missing('save_account_refresh', 'refreshToken'));
    const saved = { server: t.origins.primary, refreshToken: 'A'.repeat(43), nextRefreshToken: 'B'.repeat(43) };
    expect(await call(t, 'main', 'save_account_refresh', saved)).toEqual(nul);
    const loaded = await call(t, 'main', 'load_account_refresh', {});
    expect(Object.keys((loaded as { ok: object }).ok)).toEqual(['server', 'refresh_token', 'next_refresh_token']);
    expect(await call(t, 'main', 'clear_account_refresh', {})).toEqual(nul);
    expect(await call(t, 'main', 'load_account_refresh', {})).toEqual(nul);
    for (const bad of [
      { ...saved, server: 'https://elsewhere.invalid' },
      { ...saved, refreshToken: 'A'.repeat(42) },
      { ...saved, nextRefreshToken: 'B'.repeat(42) + '=' },
    ]) {
      expect(await call(t, 'main', 'save_account_refresh', bad)).toEqual({ err: 'account_persistence_failed' });
    }
    expect(await call(t, 'startup', 'save_account_refresh', saved)).toEqual({ err: 'account_main_window_required' });
    expect(await call(t, 'main', 'identity_desk_message', { payload: { type: 'ready' } })).toEqual({ err: 'identity_desk_unavailable' });
    expect(await call(t, 'main', 'identity_desk_message', { payload: null })).toEqual({
      err: 'invalid args `payload` for command `identity_desk_message`: invalid type: null, expected a value',
    });
    expect(await call(t, 'startup', 'clear_host_refresh', {})).toEqual({ err: 'host_main_window_required' });
    expect(await call(t, 'main', 'clear_host_refresh', {})).toEqual({ err: 'Windows only' });
    t.hostOnly = true;
    expect(await call(t, 'main', 'save_host_refresh', { server: 's', refreshToken: 'short' })).toEqual({ err: 'Invalid Host refresh secret' });
    expect(await call(t, 'main', 'save_host_refresh', { server: 's', refreshToken: 't'.repeat(20) })).toEqual({ err: 'Windows only' });
    t.hostname = null;
    expect(await call(t, 'main', 'get_device_display_name', {})).toEqual(nul);
  });

  it('the fixed answers by window and host-only process, and the legal gate', async () => {
    const status = { ok: { enabled: false, installed: false, running: false, serviceName: '' } };
    const f = { ok: false };
    const tr = { ok: true };
    const linux = { ok: 'linux' };
    const storage = { err: 'service_password_storage_failed' };
    const shellWindow = { err: 'shell_main_window_required' };
    const cannot = { err: 'confirmation_unsupported' };
    const invalid = { err: 'invalid_confirmation' };
    const ui = { ok: 'unsupported' };
    // [command, args, main, other, host-only main, host-only other]
    const cases: [string, unknown, Outcome, Outcome, Outcome, Outcome][] = [
      ['is_service_ui', {}, f, f, f, f],
      ['service_ui_ready', {}, denied, denied, denied, denied],
      ['service_ui_restore', {}, denied, denied, denied, denied],
      ['service_ui_confirm_end', { sessionId: 'x' }, denied, denied, denied, denied],
      ['read_service_diagnostics', {}, denied, denied, denied, denied],
      ['service_chat_request', { request: null }, denied, denied, denied, denied],
      ['service_resource_request', { request: 5 }, denied, denied, denied, denied],
      ['check_managed_service_target', { identityId: 'whatever' }, nul, denied, nul, denied],
      ['installation_diagnostics_enabled', { enabled: true }, nul, denied, nul, denied],
      ['installation_diagnostics_enabled', {}, nul, denied, nul, denied],
      ['machine_host_status', {}, status, wrongWindow, status, wrongWindow],
      ['desktop_host_status', {}, unsupported, wrongWindow, unsupported, wrongWindow],
      ['open_host_setup', {}, unsupported, wrongWindow, wrongWindow, wrongWindow],
      ['enroll_machine_host', { ticket: 't', deviceName: 'd', server: 's', fileTransfer: null }, wrongWindow, wrongWindow, unsupported, wrongWindow],
      ['set_machine_service_preferences', { startWithWindows: true, preventIdleSleep: false }, unsupported, wrongWindow, unsupported, wrongWindow],
      ['restart_machine_host', {}, unsupported, wrongWindow, unsupported, wrongWindow],
      ['disable_machine_host', {}, unsupported, wrongWindow, unsupported, wrongWindow],
      ['configure_desktop_host', { enabled: true, allowSecureAttention: false }, unsupported, wrongWindow, unsupported, wrongWindow],
      ['get_platform_info', {}, linux, linux, linux, linux],
      ['is_host_helper', {}, f, f, tr, tr],
      ['service_connection_password', { server: 's', ownerId: 'o', identityId: 'i', action: 'a', password: 'p' }, storage, denied, denied, denied],
      ['service_connection_password', { server: 's', ownerId: 'o', identityId: 'i', action: 'a' }, storage, denied, denied, denied],
      ['modern_shell_operation', { register: true }, ui, shellWindow, ui, shellWindow],
      ['confirm_user_action', { title: '', message: '' }, cannot, cannot, cannot, cannot],
      ['confirm_user_action', { title: 'x'.repeat(256), message: 'y'.repeat(1024) }, cannot, cannot, cannot, cannot],
      ['confirm_user_action', { title: 'x'.repeat(257), message: '' }, invalid, invalid, invalid, invalid],
      ['confirm_user_action', { title: 'a\u0000b', message: '' }, invalid, invalid, invalid, invalid],
      ['confirm_user_action', { title: '\u00e9'.repeat(200), message: '' }, invalid, invalid, invalid, invalid],
    ];
    const t = new NativeTable();
    for (const hostOnly of [false, true]) {
      t.hostOnly = hostOnly;
      for (const [command, args, main, other, hostMain, hostOther] of cases) {
        expect(await call(t, 'main', command, args), `${command} ${JSON.stringify(args)}`).toEqual(hostOnly ? hostMain : main);
        expect(await call(t, 'startup', command, args), `${command} ${JSON.stringify(args)}`).toEqual(hostOnly ? hostOther : other);
      }
    }
    t.hostOnly = false;
    t.legalGateClosed = true;
    for (const [command, args] of cases) expect(await call(t, 'main', command, args)).toEqual({ err: 'legal_acceptance_required' });
    expect(await call(t, 'main', 'open_about_link', { link: 'email' })).toEqual(nul);
    expect(t.openedLinks).toEqual([t.origins.aboutEmail]);
    expect(await call(t, 'main', 'accept_legal_documents', { checked: true })).toEqual(nul);
    expect(await call(t, 'main', 'machine_host_status', {})).toEqual(status);
  });

  it('argument errors come before the window', async () => {
    const t = new NativeTable();
    for (const label of ['main', 'startup']) {
      expect(await call(t, label, 'service_chat_request', {})).toEqual(missing('service_chat_request', 'request'));
      expect(await call(t, label, 'check_managed_service_target', {})).toEqual(missing('check_managed_service_target', 'identityId'));
      expect(isArgumentError(await call(t, label, 'installation_diagnostics_enabled', { enabled: 'yes' }), 'enabled')).toBe(true);
      expect(await call(t, label, 'enroll_machine_host', { deviceName: 'd', server: 's' })).toEqual(missing('enroll_machine_host', 'ticket'));
      expect(isArgumentError(await call(t, label, 'enroll_machine_host', { ticket: 't', deviceName: 'd', server: 's', fileTransfer: 'no' }), 'fileTransfer')).toBe(true);
      expect(await call(t, label, 'set_machine_service_preferences', { startWithWindows: true })).toEqual(
        missing('set_machine_service_preferences', 'preventIdleSleep'),
      );
      expect(await call(t, label, 'configure_desktop_host', { enabled: true })).toEqual(missing('configure_desktop_host', 'allowSecureAttention'));
      expect(await call(t, label, 'open_about_link', {})).toEqual(missing('open_about_link', 'link'));
      expect(await call(t, label, 'service_connection_password', { server: 's', ownerId: 'o', identityId: 'i' })).toEqual(
        missing('service_connection_password', 'action'),
      );
      expect(isArgumentError(await call(t, label, 'modern_shell_operation', { register: 'yes' }), 'register')).toBe(true);
      expect(await call(t, label, 'confirm_user_action', { title: 't' })).toEqual(missing('confirm_user_action', 'message'));
      expect(await call(t, label, 'probe_server_network', { serverIndex: 256 })).toEqual({
        err: 'invalid args `serverIndex` for command `probe_server_network`: invalid value: integer `256`, expected u8',
      });
      expect(await call(t, label, 'install_release_update', {})).toEqual(missing('install_release_update', 'offerId'));
    }
    for (const key of ['Email', 'email ', 'mail', '']) expect(await call(t, 'main', 'open_about_link', { link: key })).toEqual({ err: 'link_unavailable' });
    expect(await call(t, 'startup', 'open_about_link', { link: 'email' })).toEqual({ err: 'link_unavailable' });
  });

  it('the LAN commands: arguments first, then the main window; a stop reason that is no code even before it', async () => {
    const t = new NativeTable();
    const permissions = { input: true, text: false, image: true, file: false };
    const id = '6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f';
    const device = 'a'.repeat(64);
    const cases: [string, unknown, string, unknown][] = [
      ['lan_status', null, '', {}],
      ['lan_addresses', null, '', {}],
      ['lan_stop_requests', null, '', {}],
      ['lan_ready', {}, 'sessionId', { sessionId: id }],
      ['lan_approve', { connectionId: id, accept: false, permissions: { input: true, text: true, image: true } }, 'permissions', { connectionId: id, accept: false, permissions, confirmationCode: null }],
      ['lan_set_permissions', { sessionId: id, permissions: [true, false, true] }, 'permissions', { sessionId: id, permissions: [true, false, true, false] }],
      ['lan_send', { connectionId: id }, 'wireString', { connectionId: id, wireString: '{}' }],
      ['lan_start_share', { bindIp: '10.0.0.1', port: 70000, deviceName: 'Desk' }, 'port', { bindIp: '10.0.0.1', port: null, deviceName: 'Desk', deviceId: device }],
      ['lan_listen_requests', { shareId: id, bindIp: '10.0.0.1' }, 'deviceName', { shareId: id, bindIp: '10.0.0.1', deviceName: 'Desk' }],
      ['lan_connect', { ip: '10.0.0.1', port: 43897, password: 12345678, deviceName: 'Desk' }, 'password', { ip: '10.0.0.1', port: 43897, password: 'ABCD2345', deviceName: 'Desk', deviceId: device }],
      ['lan_request_connect', { deviceName: 'Desk' }, 'ip', { ip: '10.0.0.1', deviceName: 'Desk' }],
      ['lan_stop', { reason: 5 }, 'reason', { connectionId: id }],
      ['lan_attach_channel', {}, 'sessionId', { sessionId: id }],
    ];
    for (const [name, bad, key, good] of cases) {
      if (bad !== null) {
        for (const label of ['main', 'startup']) {
          expect(isArgumentError(await call(t, label, name, bad), key), `${name} ${label}`).toBe(true);
        }
      }
      expect(await call(t, 'startup', name, good), name).toEqual({ err: 'lan_main_window_required' });
    }
    expect(await call(t, 'startup', 'lan_start_share', { bindIp: '10.0.0.1', port: 70000, deviceName: 'Desk' })).toEqual({
      err: 'invalid args `port` for command `lan_start_share`: invalid value: integer `70000`, expected u16',
    });
    expect(await call(t, 'main', 'lan_set_permissions', { sessionId: id, permissions: { input: true, text: true, image: true, files: true } })).toEqual({
      err: 'invalid args `permissions` for command `lan_set_permissions`: unknown field `files`',
    });
    expect(await call(t, 'startup', 'is_lan_launch', {})).toEqual({ ok: false });
    expect(await call(t, 'startup', 'lan_stop', { reason: 'not_a_code' })).toEqual({ err: 'lan_message_invalid' });
    const status = await call(t, 'main', 'lan_status', {});
    expect((status as { ok: { peers: unknown } }).ok.peers).toEqual([]);
    expect(await call(t, 'main', 'lan_ready', { sessionId: id })).toEqual({ err: 'lan_permission_denied' });
    expect(await call(t, 'main', 'lan_send', { connectionId: id, wireString: '{}' })).toEqual({ err: 'lan_session_expired' });
    expect(await call(t, 'main', 'lan_stop', {})).toEqual({ err: 'lan_session_expired' });
    expect(await call(t, 'main', 'lan_attach_channel', { sessionId: id })).toEqual({ err: 'lan_permission_denied' });
    expect(await call(t, 'main', 'lan_connect', { ip: '8.8.8.8', port: 43897, password: 'ABCD2345', deviceName: 'Desk' })).toEqual({
      err: 'lan_address_invalid',
    });
    expect(await call(t, 'main', 'lan_request_connect', { ip: '10.0.0.1', deviceName: 'Desk' })).toEqual({ err: 'lan_session_invalid' });
    expect(await call(t, 'main', 'lan_listen_requests', { shareId: id, bindIp: '10.0.0.1', deviceName: 'Desk', deviceId: device })).toEqual({
      err: 'lan_share_expired',
    });
    expect('ok' in (await call(t, 'main', 'lan_stop_requests', {}))).toBe(true);
  });
});

describe('scripted updates and probe', () => {
  it('answers, errors and "network_probe_pending" while one probe runs', async () => {
    const t = new NativeTable();
    let release!: () => void;
    t.script('probe_server_network', { until: new Promise<void>((r) => (release = r)), answer: { status: 'timeout', httpStatus: null } });
    t.script('probe_server_network', { error: 'network_probe_failed' });
    const first = call(t, 'main', 'probe_server_network', { serverIndex: 0 });
    expect(await call(t, 'main', 'probe_server_network', { serverIndex: 1 })).toEqual({ err: 'network_probe_pending' });
    release();
    expect(await first).toEqual({ ok: { status: 'timeout', httpStatus: null } });
    expect(await call(t, 'main', 'probe_server_network', { serverIndex: 1 })).toEqual({ err: 'network_probe_failed' });
    expect(await call(t, 'main', 'probe_server_network', { serverIndex: 2 })).toEqual({ ok: { status: 'reachable', httpStatus: 200 } });
    expect(await call(t, 'main', 'probe_server_network', { serverIndex: 3 })).toEqual({ err: 'invalid_server' });
    expect(await call(t, 'startup', 'probe_server_network', { serverIndex: 0 })).toEqual({ err: 'network_main_window_required' });
  });

  it('an install takes only the offer of the last check', async () => {
    const t = new NativeTable();
    const offer = { id: '0b8f4c1e-6a5d-4e3c-9b2a-1f0e9d8c7b6a', version: '0.1.166', currentVersion: '0.1.165', size: 1024 };
    expect(await call(t, 'main', 'install_release_update', { offerId: offer.id })).toEqual({ err: 'update_expired' });
    t.script('check_release_update', { answer: offer });
    expect(await call(t, 'main', 'check_release_update', {})).toEqual({ ok: offer });
    expect(await call(t, 'main', 'install_release_update', { offerId: 'other' })).toEqual({ err: 'update_expired' });
    expect(await call(t, 'startup', 'install_release_update', { offerId: offer.id })).toEqual({ err: 'update_permission_denied' });
    expect(await call(t, 'main', 'install_release_update', { offerId: offer.id })).toEqual(nul);
    expect(t.exitRequested).toBe(true);
    t.hostOnly = true;
    expect(await call(t, 'main', 'check_release_update', {})).toEqual({ err: 'update_permission_denied' });
  });
});

describe('FakeShell with the native table', () => {
  it('falls back to the table, keeps its own handlers first and names a taken label', async () => {
    const table = new NativeTable();
    const fake = new FakeShell('main', { native: table });
    await expect(fake.invoke('machine_host_status')).resolves.toEqual({ enabled: false, installed: false, running: false, serviceName: '' });
    await expect(fake.invoke('nope')).rejects.toMatchObject({ code: 'Command nope not found' });
    fake.handle('get_platform_info', () => 'scripted');
    await expect(fake.invoke('get_platform_info')).resolves.toBe('scripted');
    await fake.createWindow('identities-desk', '/?identities=desk');
    await expect(fake.createWindow('identities-desk', '/?identities=desk')).rejects.toMatchObject({ code: 'window_label_taken' });
    // The LAN state reaches the main window as "lan-state", its revision rising.
    const heard: number[] = [];
    fake.listen('lan-state', (s) => heard.push((s as { revision: number }).revision));
    await table.lan.openSession('host');
    await table.lan.moveTo('active');
    expect(heard).toEqual([1, 2]);
    // A desk "result" from main reaches the desk window.
    await fake.invoke('identity_desk_message', { payload: { type: 'snapshot', rows: [] } });
    expect(fake.emitted).toContainEqual({ event: 'velto:identity-desk', payload: { type: 'snapshot', rows: [] }, target: 'identities-desk' });
  });
});
