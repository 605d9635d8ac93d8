#include "host_input/clock.h"

#include <cerrno>
#include <ctime>

namespace velto::host_input {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) const override {
    if (d <= Duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec want{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  }
};

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace velto::host_input
