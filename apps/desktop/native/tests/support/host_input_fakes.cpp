#include "support/host_input_fakes.h"

#include <thread>

namespace velto::host_input::testing {

void FakeClock::sleep_for(Duration d) const {
  int n = ++sleeps;
  if (auto_advance) {
    const_cast<FakeClock*>(this)->advance(d);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (after_sleep) after_sleep(n);
}

void Recorder::add(const std::string& id, session_log::DiagnosticRecord r) {
  std::lock_guard lock(mutex_);
  records_.push_back({id, std::move(r)});
}

std::vector<Recorded> Recorder::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(records_, {});
}

std::vector<Recorded> Recorder::all() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void AdapterLog::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> AdapterLog::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

std::string describe(const input::InputEvent& event) {
  struct V {
    std::string operator()(const input::MouseMove& e) { return "move " + std::to_string(e.x) + "," + std::to_string(e.y); }
    std::string operator()(const input::ButtonDown& e) { return "button_down " + std::to_string(e.button); }
    std::string operator()(const input::ButtonUp& e) { return "button_up " + std::to_string(e.button); }
    std::string operator()(const input::Wheel& e) { return "wheel " + std::to_string(e.dx) + "," + std::to_string(e.dy); }
    std::string operator()(const input::KeyDown& e) { return "key_down " + std::to_string(e.code); }
    std::string operator()(const input::KeyUp& e) { return "key_up " + std::to_string(e.code); }
    std::string operator()(const input::Text& e) { return "text " + e.text; }
  };
  return std::visit(V{}, event);
}

Status FakeAdapter::inject_event(const input::InputEvent& event) {
  if (script_.during_inject) script_.during_inject(event);
  auto what = describe(event);
  if (auto it = script_.inject_errors.find(what); it != script_.inject_errors.end()) {
    log_->add(script_.name + ".refused:" + what);
    return fail(it->second);
  }
  log_->add(script_.name + "." + what);
  return {};
}

Status FakeAdapter::check_ready() {
  log_->add(script_.name + ".ready");
  if (script_.ready_error) return fail(*script_.ready_error);
  return {};
}

Status FakeAdapter::release_all() {
  log_->add(script_.name + ".release_all");
  if (script_.during_release) script_.during_release();
  if (script_.release_error) return fail(*script_.release_error);
  return {};
}

Status FakeAdapter::bind_display(platform::DisplayInfo target) {
  log_->add(script_.name + ".bind:" + target.id);
  if (script_.bind_error) return fail(*script_.bind_error);
  return {};
}

void AdapterStarts::add(FakeAdapterScript script) {
  std::lock_guard lock(mutex_);
  starts_.emplace_back(std::move(script));
}

void AdapterStarts::add_failure(std::string code) {
  std::lock_guard lock(mutex_);
  starts_.emplace_back(std::move(code));
}

input::AdapterResult AdapterStarts::next() {
  std::lock_guard lock(mutex_);
  if (starts_.empty()) return fail("input_x11_unavailable");
  auto start = std::move(starts_.front());
  starts_.pop_front();
  if (auto* code = std::get_if<std::string>(&start)) return fail(*code);
  auto& script = std::get<FakeAdapterScript>(start);
  log_->add(script.name + ".started");
  return std::unique_ptr<input::InputAdapter>(new FakeAdapter(std::move(script), log_));
}

HostInputOptions Fakes::options() const {
  HostInputOptions o;
  o.clock = clock;
  o.sink = [recorder = recorder](const std::string& id, session_log::DiagnosticRecord r) {
    recorder->add(id, std::move(r));
  };
  o.start_adapter = [starts = starts] { return starts->next(); };
  o.find_display = [displays = displays](std::string_view id) -> Result<platform::DisplayInfo> {
    if (id == "primary") {
      for (auto& [key, d] : *displays) {
        if (d.is_primary) return d;
      }
    }
    auto it = displays->find(std::string(id));
    if (it == displays->end()) return fail("display_not_found");
    return it->second;
  };
  return o;
}

platform::DisplayInfo display(std::string id, int x, int y, unsigned width, unsigned height, bool primary) {
  platform::DisplayInfo d;
  d.name = id;
  d.id = std::move(id);
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  d.is_primary = primary;
  return d;
}

std::vector<std::string> stages_of(const std::vector<Recorded>& records) {
  std::vector<std::string> out;
  for (auto& r : records) {
    std::string line(session_log::diagnostic_stage_text(r.record.stage));
    if (r.record.code) line += ":" + std::string(session_log::diagnostic_code_text(*r.record.code));
    out.push_back(line);
  }
  return out;
}

}  // namespace velto::host_input::testing
