#pragma once
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::local_lan {

// One wait of a LAN task: it ends when a wake-up comes (from any thread: a
// readable socket, the stop signal, a finished login) or at its limit. Timer, flag and
// wake-ups all run on one strand; a wake-up before the wait starts ends it at once.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& executor)
      : strand_(boost::asio::make_strand(executor)),
        timer_(std::make_shared<boost::asio::steady_timer>(strand_)),
        woke_(std::make_shared<bool>(false)) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    // The descriptor's wait is cancelled on the strand; its copy of the socket closes
    // when that last holder lets go.
    if (descriptor_) boost::asio::post(strand_, [d = std::move(descriptor_)] { d->cancel(); });
  }

  std::function<void()> waker() const {
    return [timer = timer_, woke = woke_] {
      boost::asio::post(timer->get_executor(), [timer, woke] {
        *woke = true;
        timer->cancel();
      });
    };
  }

  // Also wakes once `fd` is readable (watched through a copy of the descriptor).
  void on_readable(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      waker()();  // looked at again at once
      return;
    }
    descriptor_ = std::make_shared<boost::asio::posix::stream_descriptor>(strand_, copy);
    boost::asio::post(strand_, [d = descriptor_, wake = waker()] {
      d->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [wake](const boost::system::error_code&) { wake(); });
    });
  }

  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration limit) {
    auto arrival = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [timer = timer_, woke = woke_, limit](auto handler) {
          using H = decltype(handler);
          auto h = std::make_shared<H>(std::move(handler));
          auto finish = [h] {
            auto ex = boost::asio::get_associated_executor(*h);
            boost::asio::post(ex, [h] { std::move(*h)(); });
          };
          boost::asio::post(timer->get_executor(), [timer, woke, limit, finish] {
            if (*woke) {
              finish();
              return;
            }
            timer->expires_after(limit);
            timer->async_wait([finish](const boost::system::error_code&) { finish(); });
          });
        },
        boost::asio::use_awaitable);
    co_await std::move(arrival);
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> woke_;
  std::shared_ptr<boost::asio::posix::stream_descriptor> descriptor_;
};

}  // namespace velto::local_lan
