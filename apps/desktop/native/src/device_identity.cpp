/*
 * Loads the device identity from a JSON file, or creates that file when it does not exist, and
 * hands callers only the public part. load_or_create_device_identity holds the slot's lock from
 * the cache check to the fill, so callers sharing a slot agree on one identity. A read file goes
 * through parse_identity, a missing one through create_identity, and both derive the public key
 * from the 32-byte seed. The seed's bytes and hex text are wiped along the way. Reading the host
 * name at the end is separate and shares no state with the rest.
 */
#include "device_identity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/platform/atomic_file.h"
#include "velto/platform/data_dir.h"

namespace velto::identity {
namespace {

constexpr std::size_t kMaxIdentityFile = 64 * 1024;

// Takes the error number as an argument so that callers can save errno before a close() that may
// change it.
std::string io_error(int err) { return "io error: " + std::string(std::strerror(err)); }

Result<PublicIdentity> public_of(const DeviceIdentity& id) {
  return PublicIdentity{id.device_id.to_string(), id.display_name, id.platform, hex_encode(id.public_key)};
}

// The public key is not in the file; it is computed again from the seed on each load. libsodium's
// expanded secret key contains the seed, so that temporary is wiped before it leaves scope.
void derive_public_key(DeviceIdentity& id) {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(id.public_key.data(), sk.data(), id.seed.data());
  sodium_memzero(sk.data(), sk.size());
}

// Decodes the stored seed with the messages the identity's errors carry.
Result<SecretBytes> decode_seed(std::string_view hex) {
  // Without this test a text of odd length would make hex[i + 1] read past the end in the last
  // round.
  if (hex.size() % 2 != 0) return fail("crypto error: Odd number of digits");
  SecretBytes out(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The position counts characters, not bytes: in "0g" the first digit is good and the second
      // is not, so the message names 'g' at position 1.
      std::size_t at = hi < 0 ? i : i + 1;
      return fail("crypto error: Invalid character '" + std::string(1, hex[at]) + "' at position " +
                  std::to_string(at));
    }
    // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 165.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The length is judged after the digits, so a text that is both too short and malformed reports
  // its bad character. An empty text skips the loop and fails here.
  if (out.size() != 32) return fail("crypto error: expected 32 bytes");
  return out;
}

Result<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("serialization error: missing field `" + std::string(key) + "`");
  if (!it->is_string()) return fail("serialization error: invalid type for field `" + std::string(key) + "`, expected a string");
  return it->get<std::string>();
}

// Wipes a text over its whole allocation, not only its current length.
void wipe_string(std::string& text) {
  // Growing to the capacity does not reallocate, so the wipe also reaches bytes left behind by an
  // earlier, longer value.
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

Result<DeviceIdentity> parse_identity(std::span<const std::uint8_t> text) {
  // The seed's text never reaches the parser: it is withheld into self-wiping bytes and
  // the tree holds zeros in its place.
  SecretBytes withheld;
  auto parsed = json::parse_strict_withholding(text, "private_key_hex", withheld);
  if (!parsed) return fail("serialization error: " + parsed.error());
  nlohmann::json& obj = *parsed;
  // Kept for a seed written with escapes, which the parser then did see.
  struct WipeSeedText {
    nlohmann::json& obj;
    // Runs on each return below, early failures included. It is declared after `parsed`, so it is
    // destroyed first and the tree is still alive when its text is wiped.
    ~WipeSeedText() {
      if (!obj.is_object()) return;
      auto it = obj.find("private_key_hex");
      if (it != obj.end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
    }
  } wipe_seed_text{obj};
  if (!obj.is_object()) return fail(std::string("serialization error: expected an object"));
  auto device_id = string_member(obj, "device_id");
  if (!device_id) return device_id.failure();
  auto display_name = string_member(obj, "display_name");
  if (!display_name) return display_name.failure();
  auto platform = string_member(obj, "platform");
  if (!platform) return platform.failure();
  auto key = obj.find("private_key_hex");
  if (key == obj.end()) return fail(std::string("serialization error: missing field `private_key_hex`"));
  if (!key->is_string()) {
    return fail(std::string("serialization error: invalid type for field `private_key_hex`, expected a string"));
  }
  auto uuid = Uuid::parse(*device_id);
  if (!uuid) return fail("serialization error: invalid device_id: " + uuid.error());

  // This is a view, not a copy: it points into `withheld` or into the tree, and both outlive
  // decode_seed. An empty `withheld` means the text, if there is one, has to be taken from the
  // tree.
  const std::string_view key_hex =
      withheld.empty() ? std::string_view(key->get_ref<const std::string&>())
                       : std::string_view(reinterpret_cast<const char*>(withheld.data()), withheld.size());
  auto seed = decode_seed(key_hex);
  if (!seed) return seed.failure();
  DeviceIdentity id;
  id.device_id = *uuid;
  id.display_name = std::move(*display_name);
  id.platform = std::move(*platform);
  // decode_seed succeeds only with exactly 32 bytes, which is what makes the fixed length valid
  // here.
  std::memcpy(id.seed.data(), seed->data(), 32);
  derive_public_key(id);
  return id;
}

// Reads the file when it exists: nothing on ENOENT, an error for every other failure,
// so a file that cannot be read is never replaced by a new identity.
Result<std::optional<SecretBytes>> read_identity_file(const std::filesystem::path& path) {
  // O_NOFOLLOW turns a symbolic link in the last path component into an error other than ENOENT,
  // so a link leads to a failure and not to a new identity.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>{};
    return fail(io_error(errno));
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(io_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(io_error(EINVAL));
  }
  // Another user's file could carry a key they know: it is not this device's identity.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(io_error(EPERM));
  }
  if (st.st_size > static_cast<off_t>(kMaxIdentityFile)) {
    ::close(fd);
    return fail(io_error(EFBIG));
  }
  // One byte more than the reported size: a file of 100 bytes gets 101, so reading an unchanged
  // file ends with a read of 0 instead of a full buffer. It also gives an empty file a buffer to
  // read into.
  SecretBytes buf(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  // read() may deliver less than asked for, so the loop continues from `got`; a call interrupted
  // by a signal is simply repeated.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(io_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Catches a file that was exactly at the limit when measured and grew before it was read: the
  // spare byte then brings `got` to 65537.
  if (got > kMaxIdentityFile) return fail(io_error(EFBIG));
  return std::optional<SecretBytes>{SecretBytes(buf.data(), got)};
}

// Returns the identity only once it is on disk. After a failed write the caller caches nothing,
// and the next call starts over with a new id and seed.
Result<DeviceIdentity> create_identity(const std::filesystem::path& path, std::string_view device_name) {
  DeviceIdentity id;
  id.device_id = Uuid::random_v4();
  id.display_name = std::string(device_name);
  id.platform = "linux";
  randombytes_buf(id.seed.data(), id.seed.size());
  derive_public_key(id);

  std::string key_hex = hex_encode(id.seed.span());
  std::string text = persisted_identity_text(id.device_id.to_string(), id.display_name, id.platform, key_hex);
  secure_wipe(key_hex.data(), key_hex.size());
  auto written = platform::write_file_atomic(path, text, 0600);
  // Wiped before the outcome is tested, so the key's text is also cleared when the write failed.
  secure_wipe(text.data(), text.size());
  if (!written) return fail("io error: " + written.error().message());
  return id;
}

}  // namespace

// ordered_json keeps the order of insertion, whereas plain nlohmann::json would sort the keys by
// name.
nlohmann::ordered_json PublicIdentity::to_json() const {
  nlohmann::ordered_json j;
  j["device_id"] = device_id;
  j["display_name"] = display_name;
  j["platform"] = platform;
  j["public_key_hex"] = public_key_hex;
  return j;
}

std::string persisted_identity_text(std::string_view device_id, std::string_view display_name,
                                    std::string_view platform, std::string_view private_key_hex) {
  // dump() adds the surrounding quotes and the escapes. It throws on text that is not valid UTF-8,
  // so the names passed in must be valid.
  auto quoted = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
  std::string head = "{\n";
  head += "  \"device_id\": " + quoted(device_id) + ",\n";
  head += "  \"display_name\": " + quoted(display_name) + ",\n";
  head += "  \"platform\": " + quoted(platform) + ",\n";
  head += "  \"private_key_hex\": \"";
  // The key's hex needs no escaping; it goes straight into an output sized for it, so no
  // growing buffer or temporary ever holds it. Anything else is quoted like the rest.
  const bool plain_hex = std::all_of(private_key_hex.begin(), private_key_hex.end(),
                                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!plain_hex) {
    // Removes the opening quote written above, since quoted() brings its own pair. An empty key
    // counts as plain hex and does not come here.
    head.pop_back();
    return head + quoted(private_key_hex) + "\n}";
  }
  static constexpr std::string_view kTail = "\"\n}";
  std::string out;
  // With the exact final size reserved, the appends never reallocate and so leave no copy of the
  // key in freed memory.
  out.reserve(head.size() + private_key_hex.size() + kTail.size());
  out.append(head).append(private_key_hex).append(kTail);
  return out;
}

Result<PublicIdentity> load_or_create_device_identity(IdentitySlot& slot, std::string_view device_name,
                                                      const std::filesystem::path& data_dir) {
  // Held across the disk work too: otherwise two callers could both find the file missing and each
  // create an identity.
  auto guard = slot.lock();
  if (!guard) return fail("poisoned lock: another task failed inside");
  std::optional<DeviceIdentity>& cached = **guard;
  // Once an identity is cached, `device_name` and `data_dir` have no effect; a name read from an
  // existing file likewise wins over `device_name`.
  if (cached) return public_of(*cached);

  const std::filesystem::path path = data_dir / "identity.json";
  auto file = read_identity_file(path);
  if (!file) return file.failure();
  // A starting value only; both branches below replace it.
  Result<DeviceIdentity> id = fail("io error");
  if (*file) {
    id = parse_identity((*file)->span());
  } else {
    id = create_identity(path, device_name);
  }
  if (!id) return id.failure();
  // Reached only on success, so a failure leaves the slot empty and the next call tries the disk
  // again.
  cached = std::move(*id);
  return public_of(*cached);
}

Result<PublicIdentity> load_or_create_device_identity(IdentitySlot& slot, std::string_view device_name) {
  return load_or_create_device_identity(slot, device_name, platform::data_dir());
}

std::optional<std::string> device_display_name(const std::filesystem::path& hostname_file) {
  int fd = ::open(hostname_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  // Reads to the end without asking for the size, because files under /proc report 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  // Must come before the trimming, which reads character boundaries straight from the bytes.
  if (!is_valid_utf8(text)) return std::nullopt;
  // Trim Unicode white space: ASCII, NEL, NBSP and the spaces of U+2000..U+3000.
  auto space_at_start = [](std::string_view s) -> std::size_t {
    // Answers the byte length of the white space character at the start, or 0 for none, which is
    // what ends the trimming loops.
    if (s.empty()) return 0;
    unsigned char c = s[0];
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
    if (s.size() >= 3) {
      // Joins the payload bits of a three-byte character: E2 80 83 gives 0x2000 | 0 | 3, which is
      // U+2003.
      unsigned cp = (c & 0x0F) << 12 | (static_cast<unsigned char>(s[1]) & 0x3F) << 6 | (static_cast<unsigned char>(s[2]) & 0x3F);
      if ((c & 0xF0) == 0xE0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                                 cp == 0x202F || cp == 0x205F || cp == 0x3000)) return 3;
    }
    return 0;
  };
  std::string_view v(text);
  while (std::size_t n = space_at_start(v)) v.remove_prefix(n);
  // From the end: step back over whole characters.
  for (;;) {
    std::size_t start = v.size();
    if (start == 0) break;
    // Continuation bytes have the form 10xxxxxx, so this stops at the last character's first byte.
    // With "pc" and a no-break space, `start` is 4 and `back` becomes 2; the answer 2 equals 4 -
    // 2, and the character is removed.
    std::size_t back = start - 1;
    while (back > 0 && (static_cast<unsigned char>(v[back]) & 0xC0) == 0x80) --back;
    if (space_at_start(v.substr(back)) == start - back) {
      v.remove_suffix(start - back);
    } else {
      break;
    }
  }
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace velto::identity
