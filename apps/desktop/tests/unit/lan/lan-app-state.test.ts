// The LAN application's rules without its view: snapshots by revision, the error an
// attempt shows and never brings back, the lease deadline, the address prefix and the
// text of every error code.
import { describe, expect, it } from 'vitest';
import en from '../../../../../packages/i18n/locales/en/common.json';
import tr from '../../../../../packages/i18n/locales/tr/common.json';
import {
  IDLE_LAN_SNAPSHOT,
  applyLanSnapshot,
  dismissLanError,
  initialLanViewState,
  lanDiagnosticCode,
  lanErrorKey,
  lanLeaseDeadline,
  remoteAfterBindChange,
} from '../../../src/v2/lan/lanAppState';
import type { LanSnapshot } from '../../../src/v2/lan/localLan';

const snap = (patch: Partial<LanSnapshot>): LanSnapshot => ({ ...IDLE_LAN_SNAPSHOT, ...patch });
const lookup = (catalog: unknown, key: string) => key.split('.').reduce<unknown>((o, k) => (o as Record<string, unknown> | undefined)?.[k], catalog);

describe('LAN application rules', () => {
  it('ignores a lower revision and a session not of mode "lan"', () => {
    let state = applyLanSnapshot(initialLanViewState(), snap({ revision: 6, phase: 'sharing' }), 0);
    const same = applyLanSnapshot(state, snap({ revision: 5, phase: 'idle' }), 0);
    expect(same).toBe(state);
    state = applyLanSnapshot(state, snap({ revision: 7, phase: 'pending', session: { id: 's', mode: 'quick' } as never }), 0);
    expect(state.snapshot.phase).toBe('sharing');
  });

  it.each([
    ['preparing', 500000, 120000],
    ['preparing', 3000, 3000],
    ['active', 500000, 8000],
    ['active', -5, 0],
    ['pending', 7000, 7000],
  ] as const)('lease deadline in %s with leaseMs %d is now + %d', (phase, leaseMs, added) => {
    expect(lanLeaseDeadline({ phase, leaseMs }, 1000)).toBe(1000 + added);
  });

  it('a repeated past error never returns after a new attempt or a dismissal; "lan_user_closed" shows nothing', () => {
    let s = initialLanViewState();
    s = applyLanSnapshot(s, snap({ revision: 1, phase: 'pending', connectionId: 'c1', role: 'controller' }), 0);
    s = applyLanSnapshot(s, snap({ revision: 2, phase: 'ended', connectionId: 'c1', error: 'lan_connection_closed' }), 0);
    expect(s.error).toBe('lan_connection_closed');
    s = applyLanSnapshot(s, snap({ revision: 3, phase: 'idle', operationId: 'o2', connectionId: null, error: null }), 0);
    s = applyLanSnapshot(s, snap({ revision: 4, phase: 'pending', connectionId: 'c2' }), 0);
    expect(s.error).toBeNull();
    // The native side repeats the old termination in a later snapshot.
    s = applyLanSnapshot(s, snap({ revision: 5, phase: 'pending', connectionId: 'c2', peers: [snap({ connectionId: 'c1', phase: 'ended', error: 'lan_connection_closed' })] }), 0);
    expect(s.error).toBeNull();
    s = applyLanSnapshot(s, snap({ revision: 6, phase: 'ended', connectionId: 'c2', error: 'lan_busy' }), 0);
    expect(s.error).toBe('lan_busy');
    s = dismissLanError(s);
    s = applyLanSnapshot(s, snap({ revision: 7, phase: 'ended', connectionId: 'c2', error: 'lan_busy' }), 0);
    expect(s.error).toBeNull();
    s = applyLanSnapshot(s, snap({ revision: 8, phase: 'pending', connectionId: 'c3' }), 0);
    s = applyLanSnapshot(s, snap({ revision: 9, phase: 'ended', connectionId: 'c3', error: 'lan_user_closed' }), 0);
    expect(s.error).toBeNull();
  });

  it('the remote address follows the bind address only while untouched', () => {
    expect(remoteAfterBindChange('10.0.0.5', '192.168.1.20', '10.0.0.')).toBe('192.168.1.');
    expect(remoteAfterBindChange('10.0.0.5', '192.168.1.20', '')).toBe('192.168.1.');
    expect(remoteAfterBindChange('10.0.0.5', '192.168.1.20', '10.0.0.9')).toBe('10.0.0.9');
    expect(remoteAfterBindChange('', '10.0.0.5', '')).toBe('10.0.0.');
  });

  it.each([
    ['peer_transport_failed', 'identity.errors.peer_transport_failed', 'peer_transport_failed'],
    ['peer_verification_required', 'identity.errors.peer_encryption_required', 'peer_verification_required'],
    ['self_connection', 'identity.errors.self_connection', 'self_connection'],
    ['host_busy', 'identity.errors.host_busy', 'host_busy'],
    ['linux_desktop_unavailable', 'identity.linuxHostUnavailable', 'linux_desktop_unavailable'],
    ['lan_request_listener_failed', 'identity.lanRequestListenerFailed', null],
    ['connection_cycle', 'identity.lanCycleBlocked', null],
    ['lan_machine_host_enabled', 'identity.lanMachineBlocked', 'lan_machine_host_enabled'],
    ['lan_authentication_failed', 'identity.lanAuthenticationFailed', 'lan_authentication_failed'],
    ['lan_connection_rejected', 'identity.lanRejected', 'lan_connection_rejected'],
    ['lease_expired', 'identity.lanExpired', 'lease_expired'],
    ['lan_session_expired', 'identity.lanExpired', 'lan_session_expired'],
    ['session_revoked', 'identity.lanConnectionLost', 'session_revoked'],
    ['lan_connection_closed', 'identity.lanConnectionLost', 'lan_connection_closed'],
    ['lan_connection_lost', 'identity.lanConnectionLost', 'lan_connection_lost'],
    ['capture_failed', 'identity.lanCaptureFailed', 'capture_failed'],
    ['lan_connection_timeout', 'identity.lanConnectionTimeout', 'lan_connection_timeout'],
    ['lan_message_invalid', 'identity.lanProtocolFailed', 'lan_message_invalid'],
    ['lan_session_invalid', 'identity.lanIdentityFailed', 'lan_session_invalid'],
    ['permission_denied', 'identity.lanIdentityFailed', 'permission_denied'],
    ['lan_queue_full', 'identity.lanFailed', 'lan_queue_full'],
    ['server_error', 'identity.lanFailed', null],
    [null, 'identity.lanFailed', null],
  ] as const)('%s → %s (diagnostic %s), in both languages', (code, key, diagnostic) => {
    expect(lanErrorKey(code)).toBe(key);
    expect(lanDiagnosticCode(code)).toBe(diagnostic);
    expect(typeof lookup(en, key)).toBe('string');
    expect(typeof lookup(tr, key)).toBe('string');
  });
});
