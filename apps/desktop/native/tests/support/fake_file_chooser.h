#pragma once
// A stand-in for the FileChooser portal: owns "org.freedesktop.portal.Desktop" on the
// session bus of DBUS_SESSION_BUS_ADDRESS and serves FileChooser.OpenFile and
// Request.Close on a connection and thread of its own. Each OpenFile takes the next
// queued answer, else the default one (none: no Response at all).

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

// What the stand-in answers to an OpenFile: a Response code with its URIs, or no
// Response at all; `before` runs on the portal's thread before the Response.
struct ChooserAnswer {
  std::optional<std::uint32_t> code;
  std::vector<std::string> uris;
  std::function<void()> before;
};

struct OpenCall {
  std::string title;
  std::string current_folder;  // the bytes as sent, the NUL byte included
  std::string handle;          // the Request path the reply named
  bool directory = false, multiple = true, modal = false;
};

class FakeFileChooser {
 public:
  FakeFileChooser();
  ~FakeFileChooser();
  FakeFileChooser(const FakeFileChooser&) = delete;
  FakeFileChooser& operator=(const FakeFileChooser&) = delete;

  bool owned() const { return owned_; }
  // Queues the answer to the next OpenFile.
  void answer(ChooserAnswer a);
  // The answer when none is queued.
  void answer_by_default(ChooserAnswer a);
  // Called on the portal's thread for every OpenFile, before it is answered.
  void on_open(std::function<void(const OpenCall&)> observer);
  std::vector<OpenCall> opens();
  std::vector<std::string> closes();

 private:
  void run();
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::deque<ChooserAnswer> answers_;
  ChooserAnswer default_;
  std::function<void(const OpenCall&)> observer_;
  std::vector<OpenCall> opens_;
  std::vector<std::string> closes_;
};

// The file:// URI of a local path.
std::string uri_of_path(const std::string& path);

}  // namespace velto::testing
