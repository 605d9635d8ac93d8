#pragma once
// One LAN test peer process (tests/peer/velto_lan_peer.cpp) run in a network namespace
// and driven through its JSON-lines road; a thread of ours reads its lines. Header
// only, for the two-process tests and the LAN channel benchmark.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace velto::local_lan::testing {

class LanPeerProcess {
 public:
  using json = nlohmann::json;

  LanPeerProcess(const std::string& program, const std::string& ns) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~LanPeerProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(from_);
  }
  LanPeerProcess(const LanPeerProcess&) = delete;
  LanPeerProcess& operator=(const LanPeerProcess&) = delete;

  // The process itself, not the `ip` wrapper: `ip netns exec` runs the program in its
  // place.
  void pause() { ::kill(pid_, SIGSTOP); }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One command; its answer {"ok"} or {"err"}, or {"err": "write"/"no answer"}.
  json call(const std::string& command, const json& args = json::object()) {
    const int id = ++next_id_;
    const std::string line = json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json{{"err", "write"}};
    json answer;
    if (!wait_for([&](const json& l) { return l.contains("id") && l["id"] == id; }, std::chrono::seconds(20), &answer,
                  false)) {
      return json{{"err", "no answer"}};
    }
    answer.erase("id");
    return answer;
  }

  // Waits for a line (an event, unless `events` is false) that `match` accepts; lines
  // seen stay.
  bool wait_for(const std::function<bool(const json&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(15), json* found = nullptr,
                bool events = true) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (events && !l.contains("event")) continue;
        if (match(l)) {
          if (found) *found = l;
          return true;
        }
      }
      return false;
    });
  }
  bool event(const std::string& name, const std::function<bool(const json&)>& match, json* payload = nullptr) {
    json line;
    if (!wait_for([&](const json& l) { return l["event"] == name && match(l["payload"]); },
                  std::chrono::seconds(15), &line)) {
      return false;
    }
    if (payload) *payload = line["payload"];
    return true;
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t at; (at = buffer.find('\n')) != std::string::npos;) {
        auto parsed = json::parse(buffer.substr(0, at), nullptr, false);
        buffer.erase(0, at + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(parsed));
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<json> lines_;
};

}  // namespace velto::local_lan::testing
