#include "file_transfer/folder_choice.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "file_transfer/receive_plan.h"
#include "file_transfer/session.h"
#include "velto/platform/portal_request.h"
#include "velto/platform/thread_context.h"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using platform::VariantRef;

constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";

std::atomic<std::int64_t> g_answer_wait_ms{120'000};

// Unicode scalar values of a UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The parameters of the last Response seen at the request path.
struct ResponseSlot {
  std::mutex mutex;
  std::optional<VariantRef> value;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer user_data) {
  auto& slot = **static_cast<std::shared_ptr<ResponseSlot>*>(user_data);
  std::lock_guard lock(slot.mutex);
  slot.value = VariantRef::share(parameters);
}

void free_slot(gpointer user_data) { delete static_cast<std::shared_ptr<ResponseSlot>*>(user_data); }

std::optional<fs::path> canonical_directory(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::error_code ec;
  if (out.empty() || resolved[0] != '/' || !fs::is_directory(out, ec)) return std::nullopt;
  return out;
}

// Response code 0's results: exactly one URI naming a local folder.
Result<fs::path> chosen_folder(const platform::VarDict& results) {
  auto uris_value = platform::vardict_get(results, "uris");
  if (!uris_value) return fail(kFolderUnavailable);
  auto uris = platform::variant_strings(uris_value->get());
  if (!uris || uris->size() != 1 || uris->front().size() > kMaxFolderUri) return fail(kFolderUnavailable);
  GFile* file = g_file_new_for_uri(uris->front().c_str());
  auto path = platform::gfile_path(file);
  g_object_unref(file);
  if (!path) return fail(kFolderUnavailable);
  auto folder = canonical_directory(*path);
  if (!folder) return fail(kFolderUnavailable);
  return *folder;
}

using DialogResult = Result<std::optional<fs::path>>;

DialogResult wait_for_answer(GMainContext* context, ResponseSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + folder_answer_wait();
  for (;;) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    std::optional<VariantRef> response;
    {
      std::lock_guard lock(slot.mutex);
      response = std::exchange(slot.value, std::nullopt);
    }
    if (response) {
      return read_folder_response(response->get());
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(kFolderTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string handle_token() {
  const gint64 now = g_get_monotonic_time();
  return "velto_folder_" + std::to_string(::getpid()) + "_" + std::to_string(now > 0 ? now : 0);
}

}  // namespace

Result<std::optional<fs::path>> read_folder_response(GVariant* parameters) {
  auto parsed = platform::parse_portal_response(parameters);
  if (!parsed) return fail(kFolderUnavailable);
  if (parsed->first == 1) return std::optional<fs::path>();
  if (parsed->first != 0) return fail(kFolderUnavailable);
  VELTO_TRY_ASSIGN(fs::path folder, chosen_folder(parsed->second));
  return std::optional<fs::path>(std::move(folder));
}

std::chrono::milliseconds folder_answer_wait() { return std::chrono::milliseconds(g_answer_wait_ms.load()); }
void set_folder_answer_wait(std::chrono::milliseconds wait) { g_answer_wait_ms.store(wait.count()); }

DialogResult pick_receive_folder(const std::string& title, const fs::path& initial) {
  platform::ThreadContext context;
  if (!context.acquired()) return fail(kFolderUnavailable);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return fail(kFolderUnavailable);
  const char* unique = g_dbus_connection_get_unique_name(bus);
  if (unique == nullptr) {
    g_object_unref(bus);
    return fail(kFolderUnavailable);
  }
  const std::string token = handle_token();
  const std::string request_path = platform::request_path(unique, token);

  auto slot = std::make_shared<ResponseSlot>();
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, platform::kPortalBusName, platform::kRequestInterface, "Response", request_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, new std::shared_ptr<ResponseSlot>(slot), free_slot);

  const std::string folder_bytes = initial.string();
  platform::VarDict options;
  options["handle_token"] = VariantRef::adopt(g_variant_new_string(token.c_str()));
  options["directory"] = VariantRef::adopt(g_variant_new_boolean(TRUE));
  options["multiple"] = VariantRef::adopt(g_variant_new_boolean(FALSE));
  options["modal"] = VariantRef::adopt(g_variant_new_boolean(TRUE));
  // The path's bytes and one NUL byte.
  options["current_folder"] = VariantRef::adopt(
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, folder_bytes.c_str(), folder_bytes.size() + 1, 1));
  GVariant* parameters = g_variant_new("(ss@a{sv})", "", title.c_str(), platform::vardict_to_variant(options));

  auto reply = platform::dbus_call_sync(bus, std::string(platform::kPortalBusName), platform::kPortalObjectPath,
                                        kFileChooserInterface, "OpenFile", parameters, platform::kPortalCallMs);
  DialogResult result = fail(kFolderUnavailable);
  if (reply && g_variant_is_container(reply->get()) && g_variant_n_children(reply->get()) > 0) {
    VariantRef handle = VariantRef::adopt(g_variant_get_child_value(reply->get(), 0));
    auto text = platform::variant_string(handle.get());
    if (text && *text == request_path) result = wait_for_answer(context.get(), *slot);
  }
  if (!result) {
    (void)platform::dbus_call_sync(bus, std::string(platform::kPortalBusName), request_path,
                                   platform::kRequestInterface, "Close", nullptr, platform::kRequestCloseMs);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  return result;
}

Result<fs::path> check_folder_choice(FileTransferState& state, const FolderChoiceRequest& request) {
  if (scalar_count(request.title) > kMaxFolderTitle) return fail(kInvalidFolderChoice);
  if (!is_uuid_text(request.session_id)) return fail(kInvalidFolderChoice);
  VELTO_TRY(check_claim(state, request.session_id, request.reservation_id));
  {
    auto choice = state.folder_choice.lock();
    if (!choice) return fail(kPoisoned);
    if (**choice && (**choice)->session_id == request.session_id) {
      std::error_code ec;
      if (fs::is_directory((**choice)->folder, ec)) return (**choice)->folder;
    }
  }
  return download_directory();
}

Status store_folder_choice(FileTransferState& state, const FolderChoiceRequest& request, const fs::path& folder) {
  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  VELTO_TRY(check_claim(state, request.session_id, request.reservation_id));
  auto choice = state.folder_choice.lock();
  if (!choice) return fail(kPoisoned);
  **choice = ReceiveFolderChoice{request.session_id, folder};
  return {};
}

}  // namespace velto::file_transfer
