#pragma once
// The two threads of one established LAN connection besides its driver: the reader
// turns incoming records into reports for the driver, the writer drains the writer
// queue, checks each message once more against the connection's current state and
// sends it. Neither decides about the session: they report a failure and end, and the
// driver ends the connection. Both threads are unnamed.
//
// Bounds: 16 reports wait for the driver (a sender waits while they do) and at most
// 4 MiB of received plaintext is counted against it; 16 messages and 4 MiB of
// envelope text wait for the writer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "local_lan/connection.h"
#include "local_lan/wire.h"
#include "velto/common/queue.h"
#include "velto/common/result.h"
#include "velto/transport/lan_transport.h"

namespace velto::local_lan {

inline constexpr std::size_t kReportSlots = 16;
inline constexpr std::size_t kWriterSlots = 16;
inline constexpr std::uint64_t kIncomingBudget = 4194304;
inline constexpr std::uint64_t kQueuedBudget = 4194304;

// What a thread hands to the driver: a message that arrived, or why the thread stopped.
struct LanReport {
  Result<Wire> result;
  std::uint64_t counted_bytes = 0;
  Instant taken_at;
};

namespace detail {
struct ReportState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<LanReport> reports;
  std::size_t capacity = kReportSlots;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// A sending end of the report channel. Copies are further senders; the channel closes
// for the receiver once every sender is gone and the reports are taken.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<detail::ReportState> state);
  ReportSender(const ReportSender& other);
  ReportSender(ReportSender&& other) noexcept : state_(std::move(other.state_)) {}
  ReportSender& operator=(const ReportSender&) = delete;
  ReportSender& operator=(ReportSender&&) = delete;
  ~ReportSender();

  // Waits while the channel is full; false once the receiver is gone.
  bool send(LanReport report) const;

 private:
  std::shared_ptr<detail::ReportState> state_;
};

enum class ReportWait { timeout, disconnected };

class ReportReceiver {
 public:
  explicit ReportReceiver(std::shared_ptr<detail::ReportState> state) : state_(std::move(state)) {}
  ReportReceiver(ReportReceiver&&) noexcept = default;
  ReportReceiver& operator=(ReportReceiver&&) = delete;
  ~ReportReceiver();

  Result<LanReport, ReportWait> recv_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::ReportState> state_;
};

struct ReportChannel {
  ReportSender sender;
  ReportReceiver receiver;
};
ReportChannel make_report_channel(std::size_t capacity = kReportSlots);

namespace detail {
struct WriterQueueState {
  explicit WriterQueueState(std::size_t capacity) : queue(capacity) {}
  BoundedQueue<Wire> queue;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

// A producer's end of a connection's writer queue. The queue closes when the last
// producer's end is dropped (the writer then sends what is left and stops) or when the
// writer ends (producers then find it closed).
class WriterSender final : public LanWriterEnd {
 public:
  explicit WriterSender(std::shared_ptr<detail::WriterQueueState> state);
  ~WriterSender() override;
  WriterSender(const WriterSender&) = delete;
  WriterSender& operator=(const WriterSender&) = delete;

  // Another producer's end of the same queue.
  std::shared_ptr<WriterSender> clone() const;
  // Never waits: refused when the queue holds 16 messages or is closed.
  Result<void, PushError> try_push(Wire message) const;

  // A slot held in the queue for a message still being checked; given back when
  // dropped unfilled.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<detail::WriterQueueState> state) : state_(std::move(state)) {}
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        if (state_) state_->queue.release_slot();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Slot();
    // Refused only when the queue closed meanwhile.
    Result<void, PushError> fill(Wire message);

   private:
    std::shared_ptr<detail::WriterQueueState> state_;
  };
  // Never waits: refused as try_push is.
  Result<Slot, PushError> reserve() const;

 private:
  std::shared_ptr<detail::WriterQueueState> state_;
};

class WriterReceiver {
 public:
  explicit WriterReceiver(std::shared_ptr<detail::WriterQueueState> state) : state_(std::move(state)) {}
  WriterReceiver(WriterReceiver&&) noexcept = default;
  WriterReceiver& operator=(WriterReceiver&&) = delete;
  ~WriterReceiver();

  // Waits for the next message; PopError::closed once closed and empty.
  Result<Wire, PopError> take();

 private:
  std::shared_ptr<detail::WriterQueueState> state_;
};

struct WriterQueue {
  std::shared_ptr<WriterSender> sender;
  WriterReceiver receiver;
};
WriterQueue make_writer_queue(std::size_t capacity = kWriterSlots);

// Queues one message on the link's writer queue without waiting; "lan_queue_full" when
// it is full or closed, or the link has no queue.
Status queue_wire(const LanSessionLink& link, Wire message);
// The same with the reason of a refusal, for callers that tell a closed queue apart.
Result<void, PushError> push_wire(const LanSessionLink& link, Wire message);
// A slot in the link's writer queue, for a message queued once it has been checked.
Result<WriterSender::Slot, PushError> reserve_wire(const LanSessionLink& link);

struct ReaderStart {
  ReportSender reports;
  transport::LanReceiveHalf half;
  StopReceiver stop;
  std::shared_ptr<std::atomic<std::uint64_t>> incoming;
};

struct WriterStart {
  ReportSender reports;
  transport::LanSendHalf half;
  std::string connection_id;
  std::string session_id;
  WriterReceiver queue;
  StopReceiver stop;
  SharedConnection connection;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes;
  std::uint64_t generation = 0;
  bool is_controller = false;
};

void lan_reader_thread(ReaderStart start);
void lan_writer_thread(WriterStart start);

}  // namespace velto::local_lan
