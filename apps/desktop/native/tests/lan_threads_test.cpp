// The reader and writer threads of a LAN connection over a local socket pair: the
// writer's re-checks and per-kind rules, the byte budgets and what reaches the peer.

#include "local_lan/lan_threads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/lan_channels.h"
#include "support/lan_fixtures.h"
#include "support/session_log_support.h"
#include "velto/common/json.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using lan_session::Clock;
using testing::Phase;
namespace lt = transport::lan_transport;

// In the order input, text, image, file this allows input and images only. The mix of true and
// false lets a test tell these permissions from an all-true or all-false message.
const LocalPermissions kCurrent{true, false, true, false};

// The envelope names its session separately from the WireData around it, and the writer checks
// both. Tests can therefore make just one of them wrong.
nlohmann::json chat(const std::string& session_id, std::uint64_t sequence = 1) {
  return {{"sessionId", session_id},
          {"sequence", sequence},
          {"payload", {{"type", "chat_message"}, {"id", "9d5ccf4e-2a53-4a57-b7f6-0b35c3c6a2d1"}, {"text", "hi"}}}};
}

// What a writer run left behind.
struct WriterRun {
  std::vector<std::string> reports;  // failure codes
  std::vector<Wire> sent;            // as the peer decoded them
  // 0 means that the bytes of each data message were given back, whether it was sent, dropped or
  // refused.
  std::uint64_t queued_left = 0;
};

class WriterThread : public ::testing::Test {
 protected:
  void open(Phase phase, LanRole role = LanRole::Host) {
    auto guard = record_->lock();
    ids_ = testing::open_session(**guard, phase, kCurrent, role);
    // Not every phase comes with a link, but the writer looks for one with matching ids before
    // each send. Where open_session made none, one is added so that only the condition under test
    // can fail.
    if (!(**guard).link) {
      (**guard).link.emplace();
      (**guard).link->connection_id = ids_.connection_id;
      (**guard).link->session_id = ids_.session_id;
    }
  }

  // Runs before the writer starts, so the writer meets the changed record at its very first check.
  void change(const std::function<void(LanConnection&)>& fn) {
    auto guard = record_->lock();
    fn(**guard);
  }

  // Queues `messages` (data with its byte count added to the counter), closes the queue
  // and runs the writer to its end.
  WriterRun run(std::vector<Wire> messages) {
    auto pair = testing::local_channel_pair();
    auto host = std::move(pair.host).split();
    auto peer = std::move(pair.controller).split();
    EXPECT_TRUE(host && peer);
    ReportChannel reports = make_report_channel();
    WriterQueue queue = make_writer_queue();
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    for (Wire& m : messages) {
      if (auto* data = m.as<WireData>()) {
        // The size is that of the envelope as sorted JSON. It goes both into the message and onto
        // the shared counter, so the writer can subtract the same amount later.
        data->queued_bytes = velto::json::write_sorted(data->envelope).size();
        queued->fetch_add(data->queued_bytes);
      }
      // The writer is not running yet, so everything has to fit into the queue's 16 places.
      EXPECT_TRUE(queue.sender->try_push(std::move(m)));
    }
    // Dropping the only sender closes the queue. The writer finishes what is queued and ends;
    // without this, the join below would wait for ever.
    queue.sender.reset();
    // Kept until the end of the run but not signalled, so the writer ends through the closed queue
    // or through a failure.
    StopSender stop;
    std::thread writer(lan_writer_thread,
                       WriterStart{reports.sender, std::move(host->first), ids_.connection_id, ids_.session_id,
                                   std::move(queue.receiver), stop.subscribe(), record_, queued, 0, false});
    WriterRun out;
    // Reads while the writer is still sending, so a full socket buffer cannot block it. The loop
    // ends when the writer has gone and its half of the connection is closed.
    for (;;) {
      auto record = lt::recv_record(peer->second);
      if (!record) break;
      auto decoded = decode_wire(record->span());
      EXPECT_TRUE(decoded);
      if (decoded) out.sent.push_back(std::move(decoded).value());
    }
    writer.join();
    {
      // Our own sender goes as well. With the writer joined, the channel is then closed and what
      // it still holds can be drained.
      ReportSender dropped(std::move(reports.sender));
    }
    while (auto report = reports.receiver.recv_for(0ms)) out.reports.push_back(report->result.error());
    out.queued_left = queued->load();
    return out;
  }

  SharedConnection record_ = std::make_shared<ConnectionCell>();
  testing::SessionIds ids_;
};

TEST_F(WriterThread, EachRecheckFailingInTurnEndsWithSessionExpired) {
  // Each entry breaks exactly one condition on an otherwise valid record, so none of the checks
  // can hide behind another. They all end in the same code.
  const std::vector<std::pair<const char*, std::function<void(LanConnection&)>>> breaks = {
      {"generation changed", [](LanConnection& c) { c.generation += 1; }},
      {"no session", [](LanConnection& c) { c.host_state.session.reset(); }},
      {"session of another connection", [](LanConnection& c) { c.host_state.session->connection_id = "other"; }},
      {"session ended", [](LanConnection& c) { c.host_state.session->state = LanSessionState::Ended; }},
      {"deadline passed", [](LanConnection& c) { c.host_state.session->deadline = Clock::now() - 1ms; }},
      {"hard limit passed", [](LanConnection& c) { c.host_state.session->hard_limit = Clock::now() - 1ms; }},
      {"no link", [](LanConnection& c) { c.link.reset(); }},
      {"link of another connection", [](LanConnection& c) { c.link->connection_id = "other"; }},
      {"link of another session", [](LanConnection& c) { c.link->session_id = "other"; }},
      {"session id changed", [](LanConnection& c) { c.host_state.session->session_id = "other"; }},
  };
  for (const auto& [name, breaker] : breaks) {
    // A new record for each case, because the previous one was damaged on purpose.
    record_ = std::make_shared<ConnectionCell>();
    open(Phase::active);
    change(breaker);
    // Two messages that would both be fine in a valid session. Nothing sent and a single report
    // show that the first failed check ends the writer and the second message is not even tried.
    WriterRun r = run({WireHeartbeat{ids_.session_id}, WireReady{ids_.session_id}});
    EXPECT_TRUE(r.sent.empty()) << name;
    EXPECT_EQ(r.reports, std::vector<std::string>{"lan_session_expired"}) << name;
  }
}

TEST_F(WriterThread, PoisonedRecordIsNativeUnavailable) {
  open(Phase::active);
  try {
    // Throwing with the guard held poisons the record. The writer then cannot check anything, so
    // it sends nothing and reports a code of its own.
    auto guard = record_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  WriterRun r = run({WireHeartbeat{ids_.session_id}});
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.reports, std::vector<std::string>{"lan_native_unavailable"});
}

TEST_F(WriterThread, KindRules) {
  struct Case {
    const char* name;
    LanRole role;
    // A function and not a finished message, since the session id is only known after open() has
    // run for the case.
    std::function<Wire(const std::string& session)> message;
    const char* code;
  };
  // The first three kinds belong to the handshake and have no place in the queue. Approvals and
  // permissions are for the host to send, so a wrong role or session gives
  // "lan_permission_denied"; the other kinds answer a wrong session with "lan_session_expired".
  const std::vector<Case> cases = {
      {"failure never queued", LanRole::Host, [](auto&) { return Wire(WireFailure{"lan_busy"}); },
       "lan_message_invalid"},
      {"hello never queued", LanRole::Host, [](auto&) { return Wire(WireHello{"l", "n"}); }, "lan_message_invalid"},
      {"pending never queued", LanRole::Host,
       [](auto& s) { return Wire(WirePending{"c", s, "h", "k", "H", "K"}); }, "lan_message_invalid"},
      {"approved on a controller", LanRole::Controller,
       [](auto& s) { return Wire(WireApproved{s, {}}); }, "lan_permission_denied"},
      {"permissions on a controller", LanRole::Controller,
       [](auto& s) { return Wire(WirePermissions{s, {}}); }, "lan_permission_denied"},
      {"approved for another session", LanRole::Host, [](auto&) { return Wire(WireApproved{"other", {}}); },
       "lan_permission_denied"},
      {"heartbeat for another session", LanRole::Host, [](auto&) { return Wire(WireHeartbeat{"other"}); },
       "lan_session_expired"},
      {"ready for another session", LanRole::Host, [](auto&) { return Wire(WireReady{"other"}); },
       "lan_session_expired"},
      {"end for another session", LanRole::Host, [](auto&) { return Wire(WireEnd{"other"}); },
       "lan_session_expired"},
      {"data for another session", LanRole::Host, [](auto& s) { return Wire(WireData{"other", chat(s)}); },
       "lan_session_expired"},
      {"data whose envelope names another session", LanRole::Host,
       [](auto& s) { return Wire(WireData{s, chat("other")}); }, "lan_session_expired"},
      {"data whose envelope is an array", LanRole::Host,
       [](auto& s) { return Wire(WireData{s, nlohmann::json::array({s})}); }, "lan_session_expired"},
  };
  for (const Case& c : cases) {
    record_ = std::make_shared<ConnectionCell>();
    open(Phase::active, c.role);
    // The heartbeat behind it is valid. Its absence at the peer shows that a broken rule ends the
    // writer and does not just skip the message.
    WriterRun r = run({c.message(ids_.session_id), WireHeartbeat{ids_.session_id}});
    EXPECT_TRUE(r.sent.empty()) << c.name;
    EXPECT_EQ(r.reports, std::vector<std::string>{c.code}) << c.name;
    // Even a refused data message gives its bytes back, or the budget would shrink with each
    // failure.
    EXPECT_EQ(r.queued_left, 0u) << c.name;
  }
}

TEST_F(WriterThread, SendsWhatPassesWithCurrentPermissions) {
  open(Phase::active);
  const std::string& s = ids_.session_id;
  // The queued permissions are all false and the queued approval is all true, yet both arrive as
  // kCurrent. The writer takes the permissions from the record at the time of sending, so an older
  // message cannot bring back outdated rights.
  WriterRun r = run({WirePermissions{s, {false, false, false, false}}, WireApproved{s, {true, true, true, true}},
                     WireData{s, chat(s)}, WireHeartbeat{s}, WireEnd{s}});
  ASSERT_EQ(r.sent.size(), 5u);
  EXPECT_EQ(r.sent[0], Wire(WirePermissions{s, kCurrent}));
  EXPECT_EQ(r.sent[1], Wire(WireApproved{s, kCurrent}));
  EXPECT_EQ(r.sent[2], Wire(WireData{s, chat(s)}));
  EXPECT_EQ(r.sent[3], Wire(WireHeartbeat{s}));
  EXPECT_EQ(r.sent[4], Wire(WireEnd{s}));
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.queued_left, 0u);
}

TEST_F(WriterThread, DataOfAnApprovedSessionIsDroppedAndItsBytesGivenBack) {
  // Approved but not yet active. Data is too early here, which is no violation: it is dropped
  // without a report and the heartbeat after it still goes out.
  open(Phase::approved);
  const std::string& s = ids_.session_id;
  WriterRun r = run({WireData{s, chat(s)}, WireHeartbeat{s}});
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], Wire(WireHeartbeat{s}));
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.queued_left, 0u);
}

TEST_F(WriterThread, DataThePermissionsForbidIsDropped) {
  open(Phase::active);
  // Input stays allowed and text is not, so the clipboard text has to be held back while the
  // session itself remains valid.
  change([](LanConnection& c) { c.host_state.session->permissions = {true, false, false, false}; });
  const std::string& s = ids_.session_id;
  nlohmann::json clip = {{"sessionId", s}, {"sequence", 1}, {"payload", {{"type", "clipboard"}, {"text", "x"}}}};
  WriterRun r = run({WireData{s, clip}, WireHeartbeat{s}});
  ASSERT_EQ(r.sent.size(), 1u);
  // A forbidden payload costs only that one message. The permission may have been withdrawn while
  // it was waiting, so the connection goes on.
  EXPECT_TRUE(r.sent[0].is<WireHeartbeat>());
  EXPECT_EQ(r.queued_left, 0u);
}

TEST_F(WriterThread, HeartbeatPastTheHardLimitIsLoggedAtSend) {
  // Set up before the writer runs, so that the line read below was written into this temporary
  // folder.
  session_log::testing::TempDataHome home;
  open(Phase::active);
  change([](LanConnection& c) { c.host_state.session->hard_limit = Clock::now() - 1s; });
  WriterRun r = run({WireHeartbeat{ids_.session_id}});
  EXPECT_EQ(r.reports, std::vector<std::string>{"lan_session_expired"});
  const std::string log = session_log::testing::read_text(home.logs() / "lan.jsonl");
  // Only this part of the line is compared, because the rest of it may differ from run to run.
  EXPECT_NE(log.find(R"("code":"lan_session_expired","role":"host","stage":"send")"), std::string::npos) << log;
}

TEST(WriterQueueTest, ClosedForProducersOnceTheWriterIsGone) {
  WriterQueue queue = make_writer_queue();
  // Nobody takes anything out, so the 16 places fill up and the 17th push fails at once instead of
  // waiting.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(queue.sender->try_push(WireHeartbeat{"s"}));
  auto full = queue.sender->try_push(WireHeartbeat{"s"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), PushError::full);
  { WriterReceiver gone(std::move(queue.receiver)); }
  // The queue was full until the receiver went. The answer is now "closed", which tells a producer
  // that trying again is of no use.
  auto closed = queue.sender->try_push(WireHeartbeat{"s"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), PushError::closed);
}

// The reader, with the driver not taking any report.
class ReaderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testing::local_channel_pair();
    auto host = std::move(pair.host).split();
    auto peer = std::move(pair.controller).split();
    ASSERT_TRUE(host && peer);
    peer_ = std::move(peer->first);
    // The reader gets a copy of the sender. Once the fixture's own is dropped, the end of the
    // reader also closes the report channel.
    reader_ = std::thread(lan_reader_thread, ReaderStart{reports_.sender, std::move(host->second),
                                                         stop_.subscribe(), incoming_});
    // Only the reader sends from now on.
    ReportSender dropped(std::move(reports_.sender));
  }
  // The peer's half is still open at this point, so the join returns only if the test itself has
  // brought the reader to its end.
  void TearDown() override {
    if (reader_.joinable()) reader_.join();
  }

  void send_text(const std::string& text) {
    ASSERT_TRUE(lt::send_record(peer_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }

  // Collects reports until the channel closes, which happens when the reader ends. The 5 s only
  // keep a reader that hangs from blocking the loop for good.
  std::vector<LanReport> drain() {
    std::vector<LanReport> out;
    for (;;) {
      auto r = reports_.receiver.recv_for(5s);
      if (!r) break;
      out.push_back(std::move(r).value());
    }
    return out;
  }

  ReportChannel reports_ = make_report_channel();
  // Shared with the reader, which adds the length of each record. Subtracting is up to whoever
  // takes the reports, and here nobody does, so the count only grows.
  std::shared_ptr<std::atomic<std::uint64_t>> incoming_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopSender stop_;
  transport::LanSendHalf peer_;
  std::thread reader_;
};

TEST_F(ReaderThread, FourMebibytesWaitingAreAcceptedOneByteMoreEndsWithoutAReport) {
  const std::string prefix = R"({"kind":"data","session_id":"s","envelope":")";
  // The filler leaves room for the prefix and the two closing characters, so the record is exactly
  // 2097152 bytes long. Two of them make 4194304, the whole budget.
  const std::string text = prefix + std::string(2097152 - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(text.size(), 2097152u);
  send_text(text);
  send_text(text);
  // A short record is enough to go over the limit. The reader ends on it without a report.
  send_text(R"({"kind":"heartbeat","session_id":"s"})");
  // Joined first, so that the counter is final when it is read. It still shows 4194304: the record
  // that did not fit was not added.
  reader_.join();
  EXPECT_EQ(incoming_->load(), 4194304u);
  std::vector<LanReport> reports = drain();
  ASSERT_EQ(reports.size(), 2u);
  for (const LanReport& r : reports) {
    EXPECT_TRUE(r.result && r.result->is<WireData>());
    EXPECT_EQ(r.counted_bytes, 2097152u);
  }
}

TEST_F(ReaderThread, UndecodableRecordIsReportedWithItsLength) {
  const std::string text = R"({"session_id":"s"})";
  send_text(R"({"kind":"heartbeat","session_id":"s"})");
  // This record is valid JSON but has no "kind", so it cannot be decoded. Its bytes are counted
  // all the same, and the report carries the length so that they can be given back.
  send_text(text);
  std::vector<LanReport> reports = drain();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].result);
  ASSERT_FALSE(reports[1].result);
  EXPECT_EQ(reports[1].result.error(), "lan_message_invalid");
  EXPECT_EQ(reports[1].counted_bytes, text.size());
}

TEST_F(ReaderThread, ClosedConnectionIsReportedAndEndsTheReader) {
  { transport::LanSendHalf gone(std::move(peer_)); }
  // Destroying the sending half closes the connection. The reader reports that once, with 0 bytes
  // because no record came with it.
  std::vector<LanReport> reports = drain();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].result.error(), "lan_connection_closed");
  EXPECT_EQ(reports[0].counted_bytes, 0u);
}

}  // namespace
}  // namespace velto::local_lan
