// The values that views turn into translation keys at run time. Views take their
// types from these tables, and the catalog test checks that every value has a text in
// both languages, so a new value cannot reach the screen as a bare key.

// Every error code that can reach "identity.errors.<code>"; views that filter codes
// show "server_error" for anything outside this list.
export const ERROR_CODES = [
  'authentication_failed',
  'account_unavailable',
  'account_already_registered',
  'account_not_registered',
  'linux_sharing_cancelled',
  'linux_sharing_failed',
  'self_connection',
  'permission_denied',
  'host_login_replaced',
  'session_revoked',
  'password_changed',
  'ended_by_host',
  'connection_rejected',
  'connection_cancelled',
  'connection_cooldown',
  'ended_by_controller',
  'local_stop',
  'session_closed',
  'too_many_connections',
  'identity_disabled',
  'permission_required',
  'desktop_unavailable',
  'rate_limited',
  'account_restore_rate_limited',
  'share_expired_or_used',
  'host_busy',
  'lease_expired',
  'relay_reconnect_timeout',
  'relay_policy_closed',
  'host_offline',
  'server_error',
  'server_unavailable',
  'malformed_message',
  'invalid_server',
  'device_storage_failed',
  'capture_failed',
  'input_failed',
  'window_minimize_failed',
  'host_server_changed',
  'host_persistence_failed',
  'account_persistence_failed',
  'email_unavailable',
  'email_delivery_failed',
  'email_code_invalid',
  'account_logout_failed',
  'session_end_unconfirmed',
  'window_indicator_failed',
  'window_close_failed',
  'input_helper_cancelled',
  'input_helper_unavailable',
  'host_locked_timeout',
  'machine_enrollment_failed',
  'machine_key_unavailable',
  'machine_storage_protection_required',
  'machine_network_unavailable',
  'machine_origin_invalid',
  'machine_authentication_failed',
  'machine_enrollment_protocol_invalid',
  'machine_service_install_failed',
  'machine_service_start_failed',
  'machine_service_stop_failed',
  'machine_disable_failed',
  'machine_status_failed',
  'machine_admin_required',
  'machine_installed_application_required',
  'machine_existing_service_conflict',
  'machine_enrollment_timeout',
  'machine_secure_attention_policy_blocked',
  'peer_key_changed',
  'peer_context_invalid',
  'peer_encryption_required',
  'peer_verification_timeout',
  'peer_verification_rejected',
  'peer_authentication_failed',
  'peer_record_invalid',
  'peer_session_unavailable',
  'peer_limit_exceeded',
  'peer_controller_not_trusted',
  'peer_transport_failed',
  'upgrade_required',
  'email_verification_required',
  'verification_invalid',
  'verification_rate_limited',
  'security_unavailable',
  'mfa_already_enabled',
  'mfa_not_enabled',
  'mfa_required',
  'mfa_setup_required',
  'username_invalid',
  'username_unavailable',
  'email_change_unavailable',
  'organization_invite_exists',
  'organization_already_joined',
  'account_transition_pending',
  'identity_suspended',
  'identity_activity_changed',
  'session_replaced',
  'account_email_changed',
  'organization_membership_changed',
  'connection_cycle',
  'machine_subaccount_required',
  'peer_binding_required',
  'service_password_weak',
  'service_password_storage_failed',
  'clipboard_unavailable',
  'account_session_expired',
  'saved_service_password_invalid',
  'service_update_unsupported',
  'service_update_expired',
  'service_update_already_started',
  'service_update_busy',
  'service_update_failed',
  'service_update_invalid',
  'service_update_unavailable',
  'service_update_restart_failed',
  'service_update_rollback_failed',
  'service_update_no_release',
  'service_update_cancelled',
  'service_update_timeout',
  'service_update_password_required',
  'service_update',
  'session_end_authority_denied',
] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];

export function isErrorCode(value: unknown): value is ErrorCode {
  return typeof value === 'string' && (ERROR_CODES as readonly string[]).includes(value);
}

export function errorKey(code: string): string {
  return `identity.errors.${isErrorCode(code) ? code : 'server_error'}`;
}

export const LINUX_PERMISSION_PHASES = ['off', 'approval', 'preparing', 'ready', 'unavailable', 'cancelled', 'failed'] as const;
export type LinuxPermissionPhase = (typeof LINUX_PERMISSION_PHASES)[number];

export const INPUT_PERMISSION_PHASES = ['off', 'approval', 'preparing', 'ready', 'unavailable', 'cancelled', 'failed'] as const;
export type InputPermissionPhase = (typeof INPUT_PERMISSION_PHASES)[number];

export const INPUT_RECOVERY_STEPS = ['release', 'restart', 'bridge', 'status'] as const;
export type InputRecoveryStep = (typeof INPUT_RECOVERY_STEPS)[number];

export const MONITOR_LAYOUTS = ['native', 'tiles', 'horizontal', 'vertical'] as const;
export type MonitorLayout = (typeof MONITOR_LAYOUTS)[number];

export const CHAT_STATUSES = ['pending', 'delivered', 'received', 'failed'] as const;
export type ChatStatus = (typeof CHAT_STATUSES)[number];

export const PRINT_STATUSES = ['idle', 'sending', 'receiving', 'queued', 'failed', 'cancelled'] as const;
export type PrintStatus = (typeof PRINT_STATUSES)[number];

export const SERVICE_UPDATE_PHASES = [
  'queued',
  'preparing',
  'ready',
  'committed',
  'installing',
  'reconnecting',
  'succeeded',
  'failed',
  'cancelled',
  'restartRequired',
] as const;
export type ServiceUpdatePhase = (typeof SERVICE_UPDATE_PHASES)[number];

export const ROLE_KINDS = ['owner', 'host', 'guest'] as const;
export type RoleKind = (typeof ROLE_KINDS)[number];

// Each family with the key its values are turned into.
export const KEY_FAMILIES: ReadonlyArray<{ readonly values: readonly string[]; readonly key: (value: string) => string }> = [
  { values: ERROR_CODES, key: (v) => `identity.errors.${v}` },
  { values: LINUX_PERMISSION_PHASES, key: (v) => `identity.linuxPermission_${v}` },
  { values: INPUT_PERMISSION_PHASES, key: (v) => `identity.inputPermission_${v}` },
  { values: INPUT_RECOVERY_STEPS, key: (v) => `identity.inputRecoveryStep_${v}` },
  { values: MONITOR_LAYOUTS, key: (v) => `identity.monitorLayout_${v}` },
  { values: CHAT_STATUSES, key: (v) => `identity.chatStatus_${v}` },
  { values: PRINT_STATUSES, key: (v) => `identity.printStatus_${v}` },
  { values: SERVICE_UPDATE_PHASES, key: (v) => `identity.serviceUpdateProgress.${v}` },
  { values: ROLE_KINDS, key: (v) => `identity.role_${v}` },
];
