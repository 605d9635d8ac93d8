#include "command_catalogue.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velto::commands {
namespace {

constexpr CommandInfo kByName[] = {
    {"accept_legal_documents", 1, Kind::sync, Handler::own},
    {"append_file_receive", 9, Kind::async, Handler::own},
    {"append_file_send_hash", 9, Kind::sync, Handler::own},
    {"attach_session_controls", 1, Kind::async, Handler::own},
    {"begin_file_receive", 9, Kind::async, Handler::own},
    {"begin_file_send_hash", 9, Kind::sync, Handler::own},
    {"cancel_file_receive", 9, Kind::async, Handler::router},
    {"cancel_file_send_hash", 9, Kind::sync, Handler::own},
    {"check_managed_service_target", 1, Kind::async, Handler::own},
    {"check_release_update", 11, Kind::async, Handler::router},
    {"choose_file_receive_folder", 9, Kind::async, Handler::own},
    {"claim_file_transfer", 9, Kind::sync, Handler::own},
    {"clear_account_refresh", 1, Kind::sync, Handler::own},
    {"clear_clipboard_file_queue", 9, Kind::async, Handler::router},
    {"clear_crash_reports", 2, Kind::async, Handler::own},
    {"clear_file_receive_plan", 9, Kind::async, Handler::own},
    {"clear_host_refresh", 1, Kind::sync, Handler::own},
    {"clear_staged_file", 9, Kind::async, Handler::router},
    {"complete_print_job", 10, Kind::sync, Handler::own},
    {"configure_desktop_host", 1, Kind::async, Handler::own},
    {"confirm_user_action", 1, Kind::async, Handler::own},
    {"crash_report_enabled", 2, Kind::sync, Handler::own},
    {"desktop_host_status", 1, Kind::sync, Handler::own},
    {"disable_host_input_permission", 4, Kind::async, Handler::own},
    {"disable_machine_host", 1, Kind::async, Handler::own},
    {"dismiss_shell_file_request", 9, Kind::sync, Handler::own},
    {"drain_session_diagnostics", 2, Kind::async, Handler::own},
    {"enable_host_input_elevation", 4, Kind::async, Handler::own},
    {"enroll_machine_host", 1, Kind::async, Handler::own},
    {"finish_file_receive", 9, Kind::async, Handler::own},
    {"finish_file_send_hash", 9, Kind::sync, Handler::own},
    {"finish_print_job", 10, Kind::async, Handler::own},
    {"finish_startup_animation", 1, Kind::sync, Handler::router},
    {"foreground_remote_window", 1, Kind::async, Handler::own},
    {"get_clipboard_image", 9, Kind::async, Handler::own},
    {"get_clipboard_sequence", 9, Kind::sync, Handler::own},
    {"get_clipboard_text", 9, Kind::async, Handler::own},
    {"get_controller_keyboard_status", 5, Kind::sync, Handler::own},
    {"get_device_display_name", 1, Kind::sync, Handler::own},
    {"get_host_desktop_state", 4, Kind::async, Handler::own},
    {"get_host_displays", 3, Kind::async, Handler::own},
    {"get_host_input_permission", 4, Kind::async, Handler::own},
    {"get_host_input_status", 4, Kind::async, Handler::own},
    {"get_or_create_identity", 1, Kind::sync, Handler::own},
    {"get_platform_info", 1, Kind::sync, Handler::own},
    {"identity_desk_message", 1, Kind::sync, Handler::own},
    {"inject_input", 4, Kind::async, Handler::own},
    {"install_peer_printers", 10, Kind::async, Handler::own},
    {"install_release_update", 11, Kind::async, Handler::own},
    {"installation_diagnostics_enabled", 1, Kind::async, Handler::own},
    {"is_host_helper", 1, Kind::sync, Handler::own},
    {"is_lan_launch", 8, Kind::sync, Handler::own},
    {"is_service_ui", 1, Kind::sync, Handler::router},
    {"lan_addresses", 8, Kind::sync, Handler::own},
    {"lan_approve", 8, Kind::sync, Handler::router},
    {"lan_attach_channel", 8, Kind::async, Handler::router},
    {"lan_connect", 8, Kind::async, Handler::own},
    {"lan_listen_requests", 8, Kind::async, Handler::router},
    {"lan_ready", 8, Kind::sync, Handler::router},
    {"lan_request_connect", 8, Kind::async, Handler::router},
    {"lan_send", 8, Kind::sync, Handler::router},
    {"lan_set_permissions", 8, Kind::sync, Handler::own},
    {"lan_start_share", 8, Kind::async, Handler::own},
    {"lan_status", 8, Kind::sync, Handler::router},
    {"lan_stop", 8, Kind::async, Handler::own},
    {"lan_stop_requests", 8, Kind::sync, Handler::router},
    {"legal_documents_presented", 1, Kind::sync, Handler::router},
    {"legal_status", 1, Kind::sync, Handler::own},
    {"list_crash_reports", 2, Kind::async, Handler::own},
    {"list_file_send_targets", 9, Kind::sync, Handler::own},
    {"list_local_printers", 10, Kind::async, Handler::own},
    {"list_print_jobs", 10, Kind::sync, Handler::own},
    {"list_service_shell_targets", 9, Kind::async, Handler::router},
    {"list_shell_file_requests", 9, Kind::sync, Handler::own},
    {"load_account_refresh", 1, Kind::sync, Handler::own},
    {"load_host_refresh", 1, Kind::sync, Handler::own},
    {"machine_host_status", 1, Kind::sync, Handler::own},
    {"machine_peer_trust", 6, Kind::async, Handler::own},
    {"modern_shell_operation", 1, Kind::async, Handler::router},
    {"native_host_available", 1, Kind::sync, Handler::own},
    {"next_screen_frame", 3, Kind::async, Handler::own},
    {"next_system_audio", 3, Kind::sync, Handler::own},
    {"open_about_link", 1, Kind::sync, Handler::own},
    {"open_host_input_bridge", 5, Kind::async, Handler::own},
    {"open_host_setup", 1, Kind::sync, Handler::own},
    {"open_received_folder", 9, Kind::async, Handler::router},
    {"peer_approve", 6, Kind::sync, Handler::own},
    {"peer_begin", 6, Kind::sync, Handler::router},
    {"peer_close", 6, Kind::sync, Handler::own},
    {"peer_exchange", 6, Kind::sync, Handler::router},
    {"peer_forget", 6, Kind::sync, Handler::router},
    {"peer_open", 6, Kind::sync, Handler::own},
    {"peer_pending", 6, Kind::sync, Handler::router},
    {"peer_record_bridge", 6, Kind::async, Handler::own},
    {"peer_seal", 6, Kind::sync, Handler::router},
    {"peer_set_verification_policy", 6, Kind::sync, Handler::router},
    {"peer_trust_list", 6, Kind::sync, Handler::router},
    {"poll_copy_path_files", 9, Kind::async, Handler::router},
    {"prepare_application_exit", 1, Kind::sync, Handler::own},
    {"prepare_file_receive_plan", 9, Kind::async, Handler::own},
    {"prepare_host_input_permission", 4, Kind::async, Handler::own},
    {"probe_server_network", 11, Kind::async, Handler::own},
    {"read_print_chunk", 10, Kind::sync, Handler::own},
    {"read_service_diagnostics", 1, Kind::sync, Handler::router},
    {"read_staged_file_chunk", 9, Kind::async, Handler::router},
    {"receive_print_offer", 10, Kind::sync, Handler::own},
    {"recover_host_desktop", 4, Kind::async, Handler::own},
    {"release_file_transfer", 9, Kind::async, Handler::router},
    {"release_host_input", 4, Kind::async, Handler::own},
    {"request_host_secure_attention", 4, Kind::async, Handler::own},
    {"resolve_file_receive_conflict", 9, Kind::async, Handler::own},
    {"resolve_file_receive_plan", 9, Kind::async, Handler::own},
    {"restart_host_input", 4, Kind::async, Handler::own},
    {"restart_machine_host", 1, Kind::async, Handler::own},
    {"restore_host_wallpaper", 3, Kind::async, Handler::own},
    {"reveal_main_window", 1, Kind::sync, Handler::router},
    {"save_account_refresh", 1, Kind::sync, Handler::own},
    {"save_history_csv", 2, Kind::async, Handler::own},
    {"save_history_pdf", 2, Kind::async, Handler::own},
    {"save_host_refresh", 1, Kind::sync, Handler::own},
    {"send_crash_report", 2, Kind::async, Handler::own},
    {"send_to_service_shell_target", 9, Kind::async, Handler::router},
    {"service_audio_tick", 3, Kind::async, Handler::own},
    {"service_chat_request", 1, Kind::async, Handler::own},
    {"service_connection_password", 1, Kind::sync, Handler::own},
    {"service_resource_request", 1, Kind::async, Handler::own},
    {"service_ui_confirm_end", 1, Kind::sync, Handler::router},
    {"service_ui_ready", 1, Kind::sync, Handler::router},
    {"service_ui_restore", 1, Kind::sync, Handler::router},
    {"service_update_guard", 1, Kind::async, Handler::own},
    {"set_clipboard_image", 9, Kind::async, Handler::own},
    {"set_clipboard_text", 9, Kind::async, Handler::own},
    {"set_controller_keyboard_enabled", 5, Kind::async, Handler::own},
    {"set_controller_keyboard_session", 5, Kind::async, Handler::own},
    {"set_file_transfer_session", 9, Kind::async, Handler::own},
    {"set_host_capture_session", 3, Kind::sync, Handler::own},
    {"set_host_input_display", 4, Kind::async, Handler::own},
    {"set_host_input_session", 4, Kind::async, Handler::own},
    {"set_host_sharing_permission", 4, Kind::async, Handler::own},
    {"set_host_wallpaper", 3, Kind::async, Handler::own},
    {"set_machine_service_preferences", 1, Kind::async, Handler::own},
    {"set_printer_session", 10, Kind::async, Handler::own},
    {"set_service_host_wallpaper", 3, Kind::async, Handler::own},
    {"set_session_topology", 1, Kind::sync, Handler::router},
    {"show_passive_session_window", 1, Kind::async, Handler::own},
    {"stage_next_clipboard_file", 9, Kind::async, Handler::router},
    {"stage_shell_file", 9, Kind::async, Handler::router},
    {"start_screen_capture", 3, Kind::async, Handler::own},
    {"start_system_audio", 3, Kind::sync, Handler::own},
    {"startup_animation_ready", 1, Kind::sync, Handler::router},
    {"stop_screen_capture", 3, Kind::async, Handler::own},
    {"stop_system_audio", 3, Kind::sync, Handler::own},
    {"sync_peer_printers", 10, Kind::async, Handler::own},
    {"take_shell_selection_error", 9, Kind::sync, Handler::own},
    {"write_print_chunk", 10, Kind::sync, Handler::own},
    {"write_session_diagnostics", 2, Kind::async, Handler::own},
    {"write_session_event", 2, Kind::sync, Handler::own},
};

constexpr std::size_t kCount = std::size(kByName);
static_assert(kCount == 157);

constexpr bool shorter(const CommandInfo& a, const CommandInfo& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

constexpr std::array<CommandInfo, kCount> sorted_by_length() {
  std::array<CommandInfo, kCount> out{};
  for (std::size_t i = 0; i < kCount; ++i) out[i] = kByName[i];
  std::sort(out.begin(), out.end(), shorter);
  return out;
}

constexpr auto kTable = sorted_by_length();

constexpr bool unique_names() {
  for (std::size_t i = 1; i < kCount; ++i) {
    if (kTable[i - 1].name == kTable[i].name) return false;
  }
  return true;
}
static_assert(unique_names());

}  // namespace

std::span<const CommandInfo> catalogue() noexcept { return kTable; }

const CommandInfo* find_command(std::string_view name) noexcept {
  if (name.size() < kTable.front().name.size() || name.size() > kTable.back().name.size()) return nullptr;
  // Same length first, then the bytes: a binary search over (length, bytes).
  auto it = std::lower_bound(kTable.begin(), kTable.end(), name, [](const CommandInfo& c, std::string_view n) {
    if (c.name.size() != n.size()) return c.name.size() < n.size();
    return std::memcmp(c.name.data(), n.data(), n.size()) < 0;
  });
  if (it == kTable.end() || it->name.size() != name.size() ||
      std::memcmp(it->name.data(), name.data(), name.size()) != 0) {
    return nullptr;
  }
  return &*it;
}

}  // namespace velto::commands
