// The shell's own page facilities, called as "plugin:<name>|<command>": events between
// windows, window operations and the start-at-login entry. They never reach the
// application's invocation handler.

#include "core.h"

namespace velto::shell::detail {

namespace {

std::optional<std::string> str_arg(const Json& a, const char* key) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int> int_arg(const Json& a, const char* key) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (d < -1e6 || d > 1e6) return std::nullopt;
  return static_cast<int>(d);
}

std::optional<bool> bool_arg(const Json& a, const char* key) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find(key);
  if (it == a.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void answer_status(Invocation& inv, const Status& s) {
  if (s) inv.resolve(nullptr);
  else inv.reject(s.error());
}

void answer_bool(Invocation& inv, const Result<bool>& r) {
  if (r) inv.resolve(*r);
  else inv.reject(r.error());
}

}  // namespace

void Core::run_plugin(Invocation& inv) {
  const std::string& name = inv.command();
  auto rec = inv.webview().rec_;
  if (!capable(rec.get())) {
    inv.reject("plugin command not allowed for window " + inv.webview().label());
    return;
  }
  size_t bar = name.find('|');
  std::string plugin = bar == std::string::npos ? "" : name.substr(7, bar - 7);
  std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
  const Json& args = inv.json();
  AppHandle app = handle();

  if (plugin == "event") {
    auto event = str_arg(args, "event");
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
    if (!event) return (void)inv.reject("event_name_invalid");
    if (cmd == "emit") return answer_status(inv, app.emit_all(*event, payload));
    if (cmd == "emit_to") {
      auto target = str_arg(args, "target");
      if (!target) return (void)inv.reject("window_not_found");
      return answer_status(inv, app.emit_to(*target, *event, payload));
    }
  } else if (plugin == "window") {
    if (cmd == "create") {
      auto cfg = WindowConfig::from_json(args.is_object() && args.contains("options") ? args["options"] : Json());
      if (!cfg) return (void)inv.reject(cfg.error());
      cfg->external_url = false;  // pages open pages of their own origin only
      auto w = create_window_main(std::move(cfg).value(), inv.webview().label());
      if (!w) return (void)inv.reject(w.error());
      return (void)inv.resolve(w->label());
    }
    if (cmd == "labels") return (void)inv.resolve(app.window_labels());
    std::string label = str_arg(args, "label").value_or(inv.webview().label());
    if (cmd == "exists") return (void)inv.resolve(static_cast<bool>(app.window(label)));
    if (cmd == "set_theme") {
      GtkSettings* gs = gtk_settings_get_default();
      auto theme = str_arg(args, "theme");
      if (!gs) return (void)inv.reject("window_unavailable");
      gboolean dark = theme ? (*theme == "dark") : initial_dark.value_or(FALSE);
      if (theme && *theme != "dark" && *theme != "light") return (void)inv.reject("theme_invalid");
      g_object_set(gs, "gtk-application-prefer-dark-theme", dark, nullptr);
      return (void)inv.resolve(nullptr);
    }
    auto w = app.window(label);
    if (!w) return (void)inv.reject("window_not_found");
    if (cmd == "show") return answer_status(inv, w->show());
    if (cmd == "hide") return answer_status(inv, w->hide());
    if (cmd == "focus") return answer_status(inv, w->focus());
    if (cmd == "unminimize") return answer_status(inv, w->unminimize());
    if (cmd == "minimize") return answer_status(inv, w->minimize());
    if (cmd == "maximize") return answer_status(inv, w->maximize());
    if (cmd == "unmaximize") return answer_status(inv, w->unmaximize());
    if (cmd == "center") return answer_status(inv, w->center());
    if (cmd == "close") return answer_status(inv, w->close());
    if (cmd == "destroy") {
      // Answered first: destroying the caller's own window takes its web view along.
      inv.resolve(nullptr);
      (void)w->destroy();
      return;
    }
    if (cmd == "set_title") {
      auto t = str_arg(args, "title");
      if (!t) return (void)inv.reject("window_title_invalid");
      return answer_status(inv, w->set_title(*t));
    }
    if (cmd == "set_size") {
      auto wd = int_arg(args, "width"), ht = int_arg(args, "height");
      if (!wd || !ht) return (void)inv.reject("window_size_invalid");
      return answer_status(inv, w->set_size(*wd, *ht));
    }
    if (cmd == "set_position") {
      auto x = int_arg(args, "x"), y = int_arg(args, "y");
      if (!x || !y) return (void)inv.reject("window_position_invalid");
      return answer_status(inv, w->set_position(*x, *y));
    }
    if (cmd == "set_fullscreen") {
      auto on = bool_arg(args, "fullscreen");
      if (!on) return (void)inv.reject("window_options_invalid");
      return answer_status(inv, w->set_fullscreen(*on));
    }
    if (cmd == "set_always_on_top") {
      auto on = bool_arg(args, "alwaysOnTop");
      if (!on) return (void)inv.reject("window_options_invalid");
      return answer_status(inv, w->set_always_on_top(*on));
    }
    if (cmd == "is_fullscreen") return answer_bool(inv, w->is_fullscreen());
    if (cmd == "is_visible") return answer_bool(inv, w->is_visible());
    if (cmd == "is_minimized") return answer_bool(inv, w->is_minimized());
    if (cmd == "outer_position") {
      auto p = w->outer_position();
      if (!p) return (void)inv.reject(p.error());
      return (void)inv.resolve(Json{{"x", p->x}, {"y", p->y}});
    }
    if (cmd == "outer_size" || cmd == "inner_size") {
      auto s = cmd == "outer_size" ? w->outer_size() : w->inner_size();
      if (!s) return (void)inv.reject(s.error());
      return (void)inv.resolve(Json{{"width", s->width}, {"height", s->height}});
    }
    if (cmd == "scale_factor") {
      auto f = w->scale_factor();
      if (!f) return (void)inv.reject(f.error());
      return (void)inv.resolve(*f);
    }
    if (cmd == "current_monitor" || cmd == "primary_monitor") {
      auto m = cmd == "current_monitor" ? w->current_monitor() : w->primary_monitor();
      if (!m) return (void)inv.reject(m.error());
      return (void)inv.resolve(*m ? (*m)->to_json() : Json());
    }
    if (cmd == "request_user_attention") {
      bool critical = false;
      if (args.is_object() && args.contains("critical") && !args["critical"].is_null()) {
        auto c = bool_arg(args, "critical");
        if (!c) return (void)inv.reject("window_options_invalid");
        critical = *c;
      }
      return answer_status(inv, w->request_user_attention(critical));
    }
    if (cmd == "start_dragging") return answer_status(inv, w->start_dragging());
    if (cmd == "intercept_close") {
      auto on = bool_arg(args, "enabled");
      auto target = find(label);
      if (!on || !target) return (void)inv.reject("window_options_invalid");
      target->intercept_close = *on;
      return (void)inv.resolve(nullptr);
    }
  } else if (plugin == "autostart" && autostart) {
    if (cmd == "enable") return answer_status(inv, autostart->enable());
    if (cmd == "disable") return answer_status(inv, autostart->disable());
    if (cmd == "is_enabled") return (void)inv.resolve(autostart->is_enabled());
  }
  inv.reject(not_found_text(name));
}

}  // namespace velto::shell::detail
