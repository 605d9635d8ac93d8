#include "velto/common/log.h"

#include "velto/common/encoding.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace velto::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  // spdlog's level names and its short aliases.
  if (s == "trace") return Level::trace;
  if (s == "debug") return Level::debug;
  if (s == "info") return Level::info;
  if (s == "warn" || s == "warning") return Level::warn;
  if (s == "err" || s == "error" || s == "critical") return Level::error;
  if (s == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// The payload of each spdlog message is the tail of the line after the "fields" key;
// the formatter puts the time and level in front, so lines never carry colour codes
// whatever NO_COLOR says.
class JsonLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[40];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%06lldZ", static_cast<long long>(micros));
    const char* level = "ERROR";
    switch (msg.level) {
      case spdlog::level::trace: level = "TRACE"; break;
      case spdlog::level::debug: level = "DEBUG"; break;
      case spdlog::level::info: level = "INFO"; break;
      case spdlog::level::warn: level = "WARN"; break;
      default: break;
    }
    auto append = [&dest](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    append("{\"timestamp\":\"");
    append(stamp);
    append("\",\"level\":\"");
    append(level);
    append("\",\"fields\":");
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("}\n");
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonLineFormatter>();
  }
};

// Writes whole lines to a FILE* and flushes each, so lines from different threads
// never interleave and nothing waits in a buffer when the process dies.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::FILE* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

struct Installed {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::atomic<Installed*> g_installed{nullptr};
std::mutex g_install_mutex;

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) {
      if (text.empty()) break;
      return std::nullopt;
    }
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      f.directives_.push_back({"", *level});
    } else {
      std::string_view target = item.substr(0, eq);
      auto level = parse_level(item.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
  }
  return f;
}

Filter Filter::fallback() {
  Filter f;
  f.directives_.push_back({"", Level::info});
  return f;
}

bool Filter::allows(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  Level threshold = Level::info;  // spdlog's default level when nothing says otherwise
  std::size_t best = 0;
  bool have_target_match = false;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!have_target_match) threshold = d.level;
      continue;
    }
    bool covers = target == d.target ||
                  (target.size() > d.target.size() + 1 && target.substr(0, d.target.size()) == d.target &&
                   target.substr(d.target.size(), 2) == "::");
    if (covers && d.target.size() >= best) {
      best = d.target.size();
      threshold = d.level;
      have_target_match = true;
    }
  }
  return level >= threshold;
}

Filter filter_from_env() {
  const char* raw = std::getenv("SPDLOG_LEVEL");
  if (raw == nullptr) return Filter::fallback();
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return Filter::fallback();
  auto parsed = Filter::parse(value);
  return parsed ? *parsed : Filter::fallback();
}

bool install(Filter filter, std::FILE* out) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed.load() != nullptr) return false;
  auto sink = std::make_shared<FileSink>(out);
  auto logger = std::make_shared<spdlog::logger>("velto", sink);
  logger->set_formatter(std::make_unique<JsonLineFormatter>());
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  // Installed once for the life of the process and never freed: threads may log up to
  // the very end.
  g_installed.store(new Installed{std::move(filter), std::move(logger)});
  return true;
}

bool installed() { return g_installed.load() != nullptr; }

bool enabled(Level level, std::string_view target) {
  Installed* in = g_installed.load();
  return in != nullptr && in->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           const nlohmann::ordered_json& fields) {
  Installed* in = g_installed.load();
  if (in == nullptr || !in->filter.allows(level, target)) return;
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["message"] = std::string(message);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.key() != "message") f[it.key()] = it.value();
    }
  }
  std::string tail = f.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  tail += ",\"target\":";
  tail += nlohmann::json(std::string(target)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    in->logger->log(to_spdlog(level), spdlog::string_view_t(tail.data(), tail.size()));
  } catch (...) {
    // A line that cannot be written is lost; logging never stops the application.
  }
}

}  // namespace velto::log
