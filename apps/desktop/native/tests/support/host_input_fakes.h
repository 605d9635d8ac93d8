#pragma once
// Test doubles for host input: a clock the test moves, a recorder standing in for the
// session log, and a scripted injection back end that logs every call.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_input/state.h"
#include "velto/input/input_adapter.h"

namespace velto::host_input::testing {

class FakeClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  // With auto_advance a sleep moves the clock instead of waiting; otherwise it yields
  // the processor so that threads polling this clock keep running.
  void sleep_for(Duration d) const override;
  void advance(Duration d) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::atomic<bool> auto_advance{false};
  mutable std::atomic<int> sleeps{0};
  // Runs after each sleep, on the sleeping thread (set before that thread starts).
  std::function<void(int sleeps)> after_sleep;

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

struct Recorded {
  std::string session_id;
  session_log::DiagnosticRecord record;
};

class Recorder {
 public:
  void add(const std::string& id, session_log::DiagnosticRecord r);
  std::vector<Recorded> take();
  std::vector<Recorded> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> records_;
};

// Shared log of every back-end call, "name.call[:detail]".
class AdapterLog {
 public:
  void add(std::string line);
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct FakeAdapterScript {
  std::string name{};
  bool wayland = false;
  std::optional<std::string> release_error{};
  std::optional<std::string> ready_error{};
  std::optional<std::string> bind_error{};
  // Fails the injection described so (see describe()) with the given code.
  std::map<std::string, std::string> inject_errors{};
  // Runs inside every injection (to move the clock, stop a session, drop a requester).
  std::function<void(const input::InputEvent&)> during_inject{};
  // Runs inside every release_all (to hold the executor in a session's teardown).
  std::function<void()> during_release{};
};

class FakeAdapter final : public input::InputAdapter {
 public:
  FakeAdapter(FakeAdapterScript script, std::shared_ptr<AdapterLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  ~FakeAdapter() override { log_->add(script_.name + ".destroyed"); }
  bool is_wayland() const override { return script_.wayland; }
  Status inject_event(const input::InputEvent& event) override;
  Status check_ready() override;
  Status release_all() override;
  Status bind_display(platform::DisplayInfo target) override;

 private:
  FakeAdapterScript script_;
  std::shared_ptr<AdapterLog> log_;
};

std::string describe(const input::InputEvent& event);

// Hands out the scripted start results in order; a plain string is a start error.
class AdapterStarts {
 public:
  explicit AdapterStarts(std::shared_ptr<AdapterLog> log) : log_(std::move(log)) {}
  void add(FakeAdapterScript script);
  void add_failure(std::string code);
  input::AdapterResult next();

 private:
  std::mutex mutex_;
  std::shared_ptr<AdapterLog> log_;
  std::deque<std::variant<FakeAdapterScript, std::string>> starts_;
};

struct Fakes {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<AdapterLog> log = std::make_shared<AdapterLog>();
  std::shared_ptr<AdapterStarts> starts = std::make_shared<AdapterStarts>(log);
  std::shared_ptr<std::map<std::string, platform::DisplayInfo>> displays =
      std::make_shared<std::map<std::string, platform::DisplayInfo>>();

  HostInputOptions options() const;
};

platform::DisplayInfo display(std::string id, int x, int y, unsigned width, unsigned height, bool primary = false);

std::vector<std::string> stages_of(const std::vector<Recorded>& records);

}  // namespace velto::host_input::testing
