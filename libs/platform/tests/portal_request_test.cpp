// test-env: bus
#include "velto/platform/portal_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "velto/platform/thread_context.h"
#include "velto/test-support/fake_portal.h"

namespace velto::platform {
namespace {

using testing::FakeMethodScript;
using testing::FakePortal;
using testing::ResponseTiming;

// Gives each test a session bus connection and an acquired context, which it passes to
// portal_request. The tests start their own FakePortal, script its answers, and compare the calls
// it recorded with what the request returned.
class PortalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    ASSERT_TRUE(ctx_.acquired());
  }
  // Runs even after a failed SetUp, so bus_ can still be null here. g_bus_get_sync handed out a
  // reference, which is given back.
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
  }

  Result<VarDict> create_session(VarDict options = {}) {
    return portal_request(bus_, ctx_.get(), kRemoteDesktopInterface, "CreateSession", std::nullopt,
                          std::move(options), std::nullopt);
  }
  // Works out the object path from the connection's unique name and the token, without asking the
  // portal: `:1.42` and 7 give a path ending in `1_42/velto_7`.
  std::string expected_path(uint64_t n) const {
    return request_path(g_dbus_connection_get_unique_name(bus_), "velto_" + std::to_string(n));
  }
  // The number the next request will take (and consumes it).
  uint64_t peek_next() { return take_token_number() + 1; }

  ThreadContext ctx_;
  GDBusConnection* bus_ = nullptr;
};

TEST(PortalPaths, SenderPartDropsLeadingColonsAndReplacesDots) {
  EXPECT_EQ(request_sender_part(":1.42"), "1_42");
  EXPECT_EQ(request_sender_part("::1.2.3"), "1_2_3");
  EXPECT_EQ(request_sender_part("nodots"), "nodots");
  EXPECT_EQ(request_path(":1.42", "velto_7"), "/org/freedesktop/portal/desktop/request/1_42/velto_7");
}

TEST_F(PortalRequestTest, TokensAreConsecutiveAndSessionTokensTakeANumber) {
  FakePortal fake;
  ASSERT_TRUE(create_session());
  // Uses up one number between the requests: if it is 6, the first request had 5 and the second
  // gets 7.
  const uint64_t between = take_token_number();  // as a session token would
  ASSERT_TRUE(create_session());
  auto calls = fake.calls_of(kRemoteDesktopInterface, "CreateSession");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].option("handle_token"), "'velto_" + std::to_string(between - 1) + "'");
  EXPECT_EQ(calls[1].option("handle_token"), "'velto_" + std::to_string(between + 1) + "'");
}

TEST_F(PortalRequestTest, ResponsesBeforeTheReplyAndTheLaterOfTwoCount) {
  FakePortal fake;
  // A response this early is caught only if the client listens on the predicted request path
  // before it makes the call.
  fake.script("CreateSession", FakeMethodScript{.response = 0, .timing = ResponseTiming::before_reply});
  auto early = create_session();
  ASSERT_TRUE(early) << early.error();
  EXPECT_TRUE(vardict_get(*early, "session_handle"));

  // The second response decides: 1 then 0 succeeds here, while 0 then 2 is denied below.
  fake.script("CreateSession", FakeMethodScript{.response = 0, .timing = ResponseTiming::twice, .first_response = 1});
  EXPECT_TRUE(create_session());
  fake.script("CreateSession", FakeMethodScript{.response = 2, .timing = ResponseTiming::twice, .first_response = 0});
  auto later_denied = create_session();
  ASSERT_FALSE(later_denied);
  EXPECT_EQ(later_denied.error(), "linux_portal_denied");
}

// Each failure must close the request, whether the portal refused, answered badly or failed the
// call. With wrong_handle the Close still goes to the path worked out from the token, not to the
// handle in the reply.
TEST_F(PortalRequestTest, ResponseNumbersAndBrokenAnswersGiveTheirCodesAndCloseTheRequest) {
  FakePortal fake;
  struct Case {
    FakeMethodScript script;
    const char* code;
  };
  const Case cases[] = {
      {{.response = 1}, "linux_portal_cancelled"},
      {{.response = 2}, "linux_portal_denied"},
      {{.response = 3}, "linux_portal_denied"},
      {{.response = 0, .wrong_handle = true}, "linux_portal_request_handle_invalid"},
      {{.response = 0, .bad_response_type = true}, "linux_portal_response_type_invalid"},
      {{.fail_call = true}, "linux_portal_create_session_failed"},
  };
  for (const auto& c : cases) {
    fake.script("CreateSession", c.script);
    // Must come right before the request, since taking another number in between would shift the
    // expected path.
    const uint64_t n = peek_next();
    auto r = create_session();
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), c.code);
    EXPECT_TRUE(fake.wait_for_call(kRequestInterface, "Close", expected_path(n))) << c.code;
  }
}

// The code depends on the method name: all four calls are scripted to fail the same way, and a
// name without a code of its own gives linux_portal_unavailable.
TEST_F(PortalRequestTest, EachFailingMethodHasItsOwnCode) {
  FakePortal fake;
  auto session = create_session();
  ASSERT_TRUE(session);
  const std::string handle = *variant_string(vardict_get(*session, "session_handle")->get());
  struct Case {
    const char* interface;
    const char* method;
    // A set value adds the parent window text as the call's second argument, giving (osa{sv});
    // nullopt leaves (oa{sv}).
    std::optional<std::string> parent;
    const char* code;
  };
  const Case cases[] = {
      {kRemoteDesktopInterface, "SelectDevices", std::nullopt, "linux_portal_select_devices_failed"},
      {kScreenCastInterface, "SelectSources", std::nullopt, "linux_portal_select_sources_failed"},
      {kRemoteDesktopInterface, "Start", std::string(), "linux_portal_start_failed"},
      {kScreenCastInterface, "NoSuchMethod", std::nullopt, "linux_portal_unavailable"},
  };
  for (const auto& c : cases) {
    fake.script(c.method, FakeMethodScript{.fail_call = true});
    const uint64_t n = peek_next();
    auto r = portal_request(bus_, ctx_.get(), c.interface, c.method, handle, {}, c.parent);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error(), c.code);
    EXPECT_TRUE(fake.wait_for_call(kRequestInterface, "Close", expected_path(n))) << c.method;
  }
  // The calls carried the session handle, and Start its parent window text.
  auto start = fake.calls_of(kRemoteDesktopInterface, "Start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_TRUE(g_variant_is_of_type(start[0].params.get(), G_VARIANT_TYPE("(osa{sv})")));
  auto select = fake.calls_of(kScreenCastInterface, "SelectSources");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_TRUE(g_variant_is_of_type(select[0].params.get(), G_VARIANT_TYPE("(oa{sv})")));
}

TEST_F(PortalRequestTest, NoResponseTimesOutAndCloses) {
  FakePortal fake;
  fake.script("CreateSession", FakeMethodScript{.timing = ResponseTiming::never});
  PortalTimings t;
  t.response_wait = std::chrono::milliseconds(200);
  set_portal_timings(t);
  const uint64_t n = peek_next();
  auto r = create_session();
  // The timings outlive this test's own objects, so the defaults return before the assertions,
  // where a failure would leave the function early.
  set_portal_timings(PortalTimings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "linux_portal_timeout");
  EXPECT_TRUE(fake.wait_for_call(kRequestInterface, "Close", expected_path(n)));
}

TEST_F(PortalRequestTest, PropertiesAndDescriptorCalls) {
  FakePortal fake;
  EXPECT_EQ(portal_property_u32(bus_, kRemoteDesktopInterface, "version"), 2u);
  EXPECT_EQ(portal_property_u32(bus_, kScreenCastInterface, "AvailableSourceTypes"), 3u);
  // With the property gone the read gives nullopt, not 0.
  fake.configure([](auto& c) { c.remote_desktop_version.reset(); });
  EXPECT_EQ(portal_property_u32(bus_, kRemoteDesktopInterface, "version"), std::nullopt);

  auto fds = portal_call_with_fds(bus_, kScreenCastInterface, "OpenPipeWireRemote",
                                  session_call_args("/org/freedesktop/portal/desktop/session/x/y", {}));
  ASSERT_TRUE(fds) << fds.error();
  ASSERT_NE(fds->fds, nullptr);
  ASSERT_EQ(g_unix_fd_list_get_length(fds->fds), 1);
  // g_unix_fd_list_get returns a duplicate, so the test owns this descriptor and closes it; the
  // list keeps its own.
  int ours = g_unix_fd_list_get(fds->fds, 0, nullptr);
  auto peers = fake.take_peer_fds();
  ASSERT_EQ(peers.size(), 1u);
  // One byte sent through the fake's end proves that the received descriptor is its matching end
  // and not just some open number.
  ASSERT_EQ(write(peers[0], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(ours, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(ours);
  close(peers[0]);
}

TEST(PortalVariants, DecodersRefuseOtherShapes) {
  // Key 'a' comes twice, and the later entry wins even though its type differs.
  auto ok = VariantRef::adopt(g_variant_new_parsed("(uint32 0, {'a': <int32 5>, 'a': <'later'>})"));
  auto parsed = parse_portal_response(ok.get());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 0u);
  EXPECT_EQ(variant_string(vardict_get(parsed->second, "a")->get()), "later");

  // In turn: a signed number, integer keys, a missing dictionary, an array instead of a tuple, an
  // extra member, and a value not wrapped in a variant.
  for (const char* bad : {"(int32 0, @a{sv} {})", "(uint32 0, {1: <2>})", "(uint32 0,)", "[uint32 0]",
                          "(uint32 0, @a{sv} {}, 1)", "(uint32 0, {'k': 5})"}) {
    auto v = VariantRef::adopt(g_variant_new_parsed(bad));
    EXPECT_FALSE(parse_portal_response(v.get())) << bad;
  }
  EXPECT_FALSE(parse_portal_response(nullptr));

  // An empty dictionary has no entry to take a type from, yet must still come out as a{sv}.
  auto empty = VariantRef::adopt(vardict_to_variant({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(g_variant_is_of_type(empty.get(), G_VARIANT_TYPE_VARDICT));
  EXPECT_EQ(g_variant_n_children(empty.get()), 0u);

  auto pair = VariantRef::adopt(g_variant_new_parsed("(int32 3, int32 -4)"));
  EXPECT_EQ(read_int_pair(pair.get()), (std::pair<int32_t, int32_t>{3, -4}));
  // Types must match exactly: 3 and 4 would fit int32, but the pair is refused.
  auto upair = VariantRef::adopt(g_variant_new_parsed("(uint32 3, uint32 4)"));
  EXPECT_FALSE(read_int_pair(upair.get()));

  auto strings = VariantRef::adopt(g_variant_new_parsed("[objectpath '/a', '/b']"));
  auto mixed = VariantRef::adopt(g_variant_new_parsed("('a', 1)"));
  auto texts = variant_strings(strings.get());
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(variant_strings(mixed.get()));

  VarDict replaced;
  replaced.insert_or_assign("k", VariantRef::adopt(g_variant_new_uint32(1)));
  replaced.insert_or_assign("k", VariantRef::adopt(g_variant_new_uint32(2)));
  auto args = VariantRef::adopt(session_call_args("/s/1", replaced));
  // TRUE adds type names to the text, so the comparison also catches a wrong number type. The text
  // is allocated and needs g_free.
  gchar* text = g_variant_print(args.get(), TRUE);
  EXPECT_STREQ(text, "(objectpath '/s/1', {'k': <uint32 2>})");
  g_free(text);
}

}  // namespace
}  // namespace velto::platform
