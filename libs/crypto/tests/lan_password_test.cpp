/*
 * Tests the password login for LAN shares, from registration to the session keys of both sides.
 * The context, the password rule and the first frame are checked alone. The login helper runs the
 * whole exchange in one process, so the success and failure cases differ only in the password and
 * id they pass.
 */
#include "velto/crypto/lan_password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace velto::crypto::lan_crypto {
namespace {

constexpr std::string_view kId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(LanOpaqueContext, IsLabelNulAndLowerCaseId) {
  for (const std::string_view form : {"6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c", "6F1D2C3B-4A59-4E68-9D7C-8B9A0F1E2D3C"}) {
    auto context = opaque_context(form);
    ASSERT_TRUE(context) << form;
    EXPECT_EQ(context->share_id, kId);
    ASSERT_EQ(context->context.size(), kLanOpaqueContextLen);
    // The NUL is added as a char, because a string built from a literal would stop at it. The
    // length is 19 label bytes, the NUL and 36 id characters, 56 in all.
    EXPECT_EQ(text(context->context), std::string("velto-lan-opaque-v1") + '\0' + std::string(kId));
  }
  // Empty, one character short, and the right length with a g that is not a hex digit.
  for (const std::string_view bad : {"", "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3", "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3g"}) {
    auto context = opaque_context(bad);
    ASSERT_FALSE(context) << bad;
    EXPECT_EQ(context.error(), LanCryptoError::BindingInvalid);
  }
}

// The length limits are inclusive: 8 and 128 characters pass, 7 and 129 fail. The hyphen and é
// cases are within the length limits, so it is the character that is refused. A bad share id has
// an error of its own.
TEST(LanSharePassword, PasswordRuleAndShareId) {
  struct Case {
    std::string password;
    std::string id;
    std::optional<LanCryptoError> error;
  } cases[] = {
      {"abcdEF12", std::string(kId), std::nullopt},
      {std::string(128, 'Z'), std::string(kId), std::nullopt},
      {"abcdEF1", std::string(kId), LanCryptoError::MessageInvalid},
      {std::string(129, 'Z'), std::string(kId), LanCryptoError::MessageInvalid},
      {"abcd-F12", std::string(kId), LanCryptoError::MessageInvalid},
      {"abcdéF12", std::string(kId), LanCryptoError::MessageInvalid},
      {"abcdEF12", "not-a-share", LanCryptoError::BindingInvalid},
  };
  for (const auto& c : cases) {
    auto record = register_share_password(c.password, c.id);
    if (!c.error) {
      ASSERT_TRUE(record) << c.password;
      EXPECT_EQ(record->share_id, kId);
      EXPECT_EQ(record->context, opaque_context(kId)->context);
    } else {
      ASSERT_FALSE(record) << c.password;
      EXPECT_EQ(record.error(), *c.error) << c.password;
    }
  }
}

// Registration must draw fresh values each time, so that two stored records do not show that they
// share a password.
TEST(LanSharePassword, RecordsOfTheSamePasswordDiffer) {
  auto a = register_share_password("abcdEF12", kId);
  auto b = register_share_password("abcdEF12", kId);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->password_file.serialize(), b->password_file.serialize());
  EXPECT_NE(a->server_setup.server.public_key, b->server_setup.server.public_key);
}

// KE1 to both session keys in process, with the real stretch.
struct Login {
  LanKeyMaterial host, controller;
};

// Carries each message to the other side in turn. In both start results, first is the message to
// send and second is the state kept for that side's finish. The first failing step ends the run
// with its error.
LanCryptoResult<Login> login(const LanSharePassword& record, std::string_view password, std::string_view id) {
  VELTO_TRY_ASSIGN(auto context, opaque_context(id));
  VELTO_TRY_ASSIGN(auto client, client_login_start(password, context));
  VELTO_TRY_ASSIGN(auto server, server_login_start(record, client.first));
  VELTO_TRY_ASSIGN(auto finished, client_login_finish(client.second, password, server.first));
  VELTO_TRY_ASSIGN(auto host, server_login_finish(server.second, finished.ke3));
  return Login{std::move(host), std::move(finished.material)};
}

TEST(LanPasswordLogin, BothSidesAgreeOnKeyAndContext) {
  auto record = register_share_password("abcdEF12", kId);
  ASSERT_TRUE(record);
  // The upper-case id must be brought to the record's lower-case form, or the two contexts would
  // differ and the login would fail.
  auto done = login(*record, "abcdEF12", "6F1D2C3B-4A59-4E68-9D7C-8B9A0F1E2D3C");
  ASSERT_TRUE(done);
  // Checked first, since two empty secrets would also compare equal.
  ASSERT_EQ(done->host.secret.size(), opaque::kSessionKeyLen);
  EXPECT_TRUE(done->host.secret.equals(done->controller.secret.span()));
  EXPECT_EQ(done->host.context, record->context);
  EXPECT_EQ(done->controller.context, record->context);
}

TEST(LanPasswordLogin, WrongPasswordOrShareFailsAtTheClient) {
  auto record = register_share_password("abcdEF12", kId);
  ASSERT_TRUE(record);
  auto wrong_password = login(*record, "abcdEF13", kId);
  ASSERT_FALSE(wrong_password);
  EXPECT_EQ(wrong_password.error(), LanCryptoError::AuthenticationFailed);
  // This id is well formed, so opaque_context accepts it and the failure comes from the exchange
  // itself.
  auto other_share = login(*record, "abcdEF12", "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(other_share);
  EXPECT_EQ(other_share.error(), LanCryptoError::AuthenticationFailed);
}

TEST(LanPasswordFirstFrame, MagicAndUtf8Id) {
  const auto frame = password_first_frame(kId);
  EXPECT_EQ(text(frame), "VLTOLAN1" + std::string(kId));
  auto id = read_password_first_frame(frame);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kId);
  auto request = frame;
  // Only the magic changes, and its length stays 8, so nothing else can cause the refusal.
  std::memcpy(request.data(), "VLTORQ01", 8);
  EXPECT_FALSE(read_password_first_frame(request));
  auto bad_utf8 = frame;
  // The frame has 8 + 36 = 44 bytes, so this is the last one. C3 opens a two-byte UTF-8 sequence
  // that nothing completes.
  bad_utf8[43] = 0xc3;
  EXPECT_FALSE(read_password_first_frame(bad_utf8));
  EXPECT_FALSE(read_password_first_frame(std::span(frame).first(43)));
}

}  // namespace
}  // namespace velto::crypto::lan_crypto
