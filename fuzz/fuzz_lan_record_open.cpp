// fuzz-deps: velto_crypto
// A receiving direction fed by the input: each step delivers the next record sealed by
// the sender, a replay of an earlier one, a copy with one bit flipped, or raw bytes.
// Whatever the order, each counter opens at most once, the counter never moves back,
// an opened record is exactly what was sealed under its counter, and a failed
// direction never opens anything again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velto/crypto/lan_records.h"

namespace {

using namespace velto::crypto;
using Bytes = std::vector<std::uint8_t>;

LanKeyMaterial fixed_material() {
  LanKeyMaterial m;
  m.secret = velto::SecretBytes(32);
  for (int i = 0; i < 32; ++i) m.secret[i] = static_cast<std::uint8_t>(i);
  m.context.assign(89, 0x5a);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const LanKeyMaterial material = fixed_material();
  auto host = lan_crypto::derive_session_keys(material, false);
  auto controller = lan_crypto::derive_session_keys(material, true);
  std::vector<Bytes> sealed;   // index = counter - 1
  std::vector<Bytes> plains;
  std::vector<bool> opened;
  std::size_t i = 0;
  auto next_byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  std::uint64_t last_counter = controller.receive.next_counter;
  bool was_failed = false;

  while (i < size && sealed.size() < 256) {
    const std::uint8_t op = next_byte();
    Bytes record;
    switch (op % 4) {
      case 0: {  // the sender's next record, a plaintext of the next few input bytes
        const std::size_t n = next_byte() % 32;
        Bytes plain;
        for (std::size_t k = 0; k < n; ++k) plain.push_back(next_byte());
        auto r = lan_crypto::seal_record(host.send, plain);
        if (!r) std::abort();
        sealed.push_back(*r);
        plains.push_back(plain);
        opened.push_back(false);
        record = *r;
        break;
      }
      case 1:  // a replay or a record out of order
        if (sealed.empty()) continue;
        record = sealed[next_byte() % sealed.size()];
        break;
      case 2: {  // one flipped bit
        if (sealed.empty()) continue;
        record = sealed[next_byte() % sealed.size()];
        const std::size_t bit = (std::size_t{next_byte()} << 8 | next_byte()) % (record.size() * 8);
        record[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        break;
      }
      default: {  // raw bytes
        const std::size_t n = next_byte();
        for (std::size_t k = 0; k < n && i < size; ++k) record.push_back(next_byte());
        break;
      }
    }
    auto result = lan_crypto::open_record(controller.receive, record);
    if (controller.receive.next_counter < last_counter) std::abort();
    if (result) {
      if (was_failed) std::abort();
      std::uint64_t counter = 0;
      for (int k = 0; k < 8; ++k) counter = counter << 8 | record[k];
      if (counter != last_counter || counter == 0 || counter > sealed.size()) std::abort();
      if (opened[counter - 1]) std::abort();
      opened[counter - 1] = true;
      if (!result->equals(plains[counter - 1])) std::abort();
      if (controller.receive.next_counter != counter + 1) std::abort();
    } else {
      if (controller.receive.next_counter != last_counter || !controller.receive.failed) std::abort();
      was_failed = true;
    }
    last_counter = controller.receive.next_counter;
  }
  return 0;
}
