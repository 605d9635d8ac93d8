#pragma once
// The fixed catalogue of the 157 commands the front end can call: name, owning
// subsystem, kind and where the handler lives. Names are matched byte for byte.

#include <cstdint>
#include <span>
#include <string_view>

namespace velto::commands {

enum class Kind : std::uint8_t { sync, async };
enum class Handler : std::uint8_t { own, router };

struct CommandInfo {
  std::string_view name;
  std::uint8_t subsystem;
  Kind kind;
  Handler handler;
};

// Every command, ordered by name length and then bytes.
std::span<const CommandInfo> catalogue() noexcept;

// Exact, case-sensitive lookup; allocates nothing. nullptr for an unknown name.
const CommandInfo* find_command(std::string_view name) noexcept;

}  // namespace velto::commands
