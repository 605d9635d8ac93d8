#include "velto/input/wayland_adapter.h"

#include "velto/input/eis_injection.h"

#include <type_traits>

namespace velto::input {

namespace {

using namespace ei;

bool is_composite(const platform::DisplayInfo& d) { return d.id.starts_with(platform::kAllDisplaysPrefix); }

Status mapped(Status s) {
  if (s) return s;
  return fail(map_portal_error(s.error()));
}

class WaylandAdapter final : public InputAdapter {
 public:
  explicit WaylandAdapter(EisAdapterParts parts) : p_(std::move(parts)) {}
  ~WaylandAdapter() override {
    if (p_.handle.connection) (void)release_all_eis(p_.handle);
  }

  bool is_wayland() const override { return true; }

  Status check_ready() override { return mapped(check_wayland_ready(*p_.session, *p_.handle.connection)); }

  Status release_all() override { return mapped(release_all_eis(p_.handle)); }

  Status bind_display(platform::DisplayInfo target) override {
    if (!p_.session->live()) {
      auto current = platform::current_portal_session();
      if (!current) return fail("input_wayland_permission_required");
      if (current == p_.session) return fail("input_wayland_unavailable");
      auto fresh = connect_eis();
      if (!fresh) return fresh.failure();
      (void)release_all_eis(p_.handle);
      p_ = std::move(fresh).value();
    }
    platform::DisplayInfo resolved;
    if (is_composite(target)) {
      auto streams = platform::portal_streams(*p_.session);
      if (!streams) return fail(map_portal_error(streams.error()));
      auto entry = platform::all_displays_entry(*streams);
      if (!entry) return fail("input_display_changed");
      resolved = *entry;
    } else {
      auto s = platform::portal_display(*p_.session, target.id);
      if (!s) return fail(map_portal_error(s.error()));
      resolved = s->display;
    }
    if (!platform::same_display(resolved, target)) return fail("input_display_changed");
    VELTO_TRY(mapped(release_all_eis(p_.handle)));
    in_gap_ = is_composite(target);
    if (!in_gap_) {
      auto s = platform::portal_display(*p_.session, target.id);
      if (!s) return fail(map_portal_error(s.error()));
      p_.stream = *s;
    }
    p_.bound = std::move(target);
    return check_ready();
  }

  Status inject_event(const InputEvent& event) override {
    VELTO_TRY(check_ready());
    if (is_composite(p_.bound)) {
      auto streams = platform::portal_streams(*p_.session);
      if (!streams) return fail(map_portal_error(streams.error()));
      auto entry = platform::all_displays_entry(*streams);
      if (!entry || !platform::same_display(*entry, p_.bound)) return fail("input_display_changed");
      if (auto* m = std::get_if<MouseMove>(&event)) {
        auto at = platform::locate_point(p_.bound, *streams, m->x, m->y);
        if (!at) {
          in_gap_ = true;
          return {};
        }
        auto s = platform::portal_display(*p_.session, at->display.id);
        if (!s) return fail(map_portal_error(s.error()));
        p_.stream = *s;
        in_gap_ = false;
        return mapped(eis_move_absolute(*p_.handle.connection, p_.stream, at->x, at->y));
      }
      if (in_gap_ && (std::holds_alternative<ButtonDown>(event) || std::holds_alternative<Wheel>(event))) return {};
    }
    return mapped(route(event));
  }

 private:
  Status route(const InputEvent& event) {
    auto& conn = *p_.handle.connection;
    return std::visit(
        [&](const auto& e) -> Status {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, MouseMove>) {
            return eis_move_absolute(conn, p_.stream, e.x, e.y);
          } else if constexpr (std::is_same_v<T, ButtonDown>) {
            return eis_button(p_.handle, 0x110u | e.button, true);
          } else if constexpr (std::is_same_v<T, ButtonUp>) {
            return eis_button(p_.handle, 0x110u | e.button, false);
          } else if constexpr (std::is_same_v<T, KeyDown> || std::is_same_v<T, KeyUp>) {
            auto code = vk_to_evdev(e.code);
            if (!code) return fail("input_key_unmapped");
            return eis_key(p_.handle, *code, std::is_same_v<T, KeyDown>);
          } else if constexpr (std::is_same_v<T, Wheel>) {
            return eis_scroll(conn, e.dx, e.dy);
          } else {
            return eis_type_text(conn, e.text);
          }
        },
        event);
  }

  EisAdapterParts p_;
  bool in_gap_ = false;
};

}  // namespace

AdapterResult start_wayland_adapter() {
  auto parts = connect_eis();
  if (!parts) return parts.failure();
  return std::unique_ptr<InputAdapter>(std::make_unique<WaylandAdapter>(std::move(parts).value()));
}

}  // namespace velto::input
