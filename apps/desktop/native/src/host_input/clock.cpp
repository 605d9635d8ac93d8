#include "host_input/clock.h"

#include <cerrno>
#include <ctime>
#include <utility>

namespace velto::host_input {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_unless_rung(Duration d, Doorbell& bell) const override { (void)bell.wait_for(d); }
  void sleep_for(Duration d) const override {
    if (d <= Duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec want{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  }
};

}  // namespace

void Doorbell::ring() {
  {
    std::lock_guard lock(mutex_);
    rung_ = true;
  }
  rung_cv_.notify_one();
}

bool Doorbell::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(rung_, false);
}

bool Doorbell::wait_for(Duration d) {
  std::unique_lock lock(mutex_);
  if (d > Duration::zero()) rung_cv_.wait_for(lock, d, [&] { return rung_; });
  return std::exchange(rung_, false);
}

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace velto::host_input
