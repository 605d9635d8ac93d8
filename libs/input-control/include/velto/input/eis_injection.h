#pragma once
// What the Wayland back end sends on an EIS connection for each injected event. Every
// operation holds the connection's injection lock for its whole duration; each
// request goes out with a frame on its device and is flushed at once.

#include "velto/common/result.h"
#include "velto/input/eis_connection.h"
#include "velto/platform/portal_session.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::input::ei {

inline constexpr std::size_t kMaxTextChars = 512;
// ei_text.utf8 takes 1 to 254 bytes; longer text goes out in pieces of whole characters.
inline constexpr std::size_t kMaxUtf8Piece = 254;

Status check_wayland_ready(const platform::PortalSession& session, EisConnection& conn);
Status eis_move_absolute(EisConnection& conn, const platform::PortalStream& stream, float x, float y);
Status eis_button(EisHandle& handle, std::uint32_t code, bool pressed);
Status eis_key(EisHandle& handle, std::uint32_t code, bool pressed);
Status eis_scroll(EisConnection& conn, float dx, float dy);
Status eis_type_text(EisConnection& conn, std::string_view text);
Status release_all_eis(EisHandle& handle);
// Without hold counts; the caller holds the injection lock.
Status send_eis_key(EisConnection& conn, std::uint32_t code, bool pressed);
Status send_eis_button(EisConnection& conn, std::uint32_t code, bool pressed);
std::optional<std::uint32_t> vk_to_evdev(std::uint32_t vk);

// The text's pieces for ei_text.utf8: none for empty text, else at most 254 bytes each,
// cut between characters.
std::vector<std::string_view> utf8_pieces(std::string_view text);

}  // namespace velto::input::ei
