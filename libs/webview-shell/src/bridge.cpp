#include "core.h"

namespace velto::shell::detail {

namespace {
// Installed at document start in every page of every web view. Commands go out as a
// POST to velto-ipc://localhost/<name>: a JSON body, or raw bytes with "?bytes". The
// answer is JSON text; status 200 resolves the promise, anything else rejects it.
constexpr const char* kBridge = R"JS(
(function () {
  'use strict';
  if (window.__VELTO__) return;
  var LABEL = @LABEL@;
  var base = 'velto-ipc://localhost/';
  var listeners = new Map();
  async function invoke(cmd, args) {
    var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var body = raw ? args : JSON.stringify(args === undefined ? {} : args);
    var res;
    try {
      res = await fetch(base + encodeURIComponent(String(cmd)) + (raw ? '?bytes' : ''),
                        { method: 'POST', body: body, cache: 'no-store' });
    } catch (e) {
      throw 'ipc_unreachable';
    }
    var text = await res.text();
    var value = text === '' ? null : JSON.parse(text);
    if (res.ok) return value;
    throw value;
  }
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = { handler: handler };
    set.add(entry);
    return Promise.resolve(function () { set.delete(entry); });
  }
  function once(event, handler) {
    var off = null;
    var p = listen(event, function (e) { if (off) off(); handler(e); });
    p.then(function (f) { off = f; });
    return p;
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.handler({ event: event, windowLabel: LABEL, payload: payload }); }
      catch (e) { console.error(e); }
    });
  }
  function op(name, args, label) {
    var a = Object.assign({}, args || {});
    a.label = label === undefined ? LABEL : label;
    return invoke('plugin:window|' + name, a);
  }
  var win = {
    label: LABEL,
    create: function (options) { return invoke('plugin:window|create', { options: options }); },
    labels: function () { return invoke('plugin:window|labels', {}); },
    exists: function (label) { return op('exists', {}, label); },
    show: function (label) { return op('show', {}, label); },
    hide: function (label) { return op('hide', {}, label); },
    focus: function (label) { return op('focus', {}, label); },
    unminimize: function (label) { return op('unminimize', {}, label); },
    minimize: function (label) { return op('minimize', {}, label); },
    maximize: function (label) { return op('maximize', {}, label); },
    unmaximize: function (label) { return op('unmaximize', {}, label); },
    center: function (label) { return op('center', {}, label); },
    close: function (label) { return op('close', {}, label); },
    destroy: function (label) { return op('destroy', {}, label); },
    setTitle: function (title, label) { return op('set_title', { title: title }, label); },
    setSize: function (width, height, label) { return op('set_size', { width: width, height: height }, label); },
    setPosition: function (x, y, label) { return op('set_position', { x: x, y: y }, label); },
    setFullscreen: function (on, label) { return op('set_fullscreen', { fullscreen: on }, label); },
    setAlwaysOnTop: function (on, label) { return op('set_always_on_top', { alwaysOnTop: on }, label); },
    isFullscreen: function (label) { return op('is_fullscreen', {}, label); },
    isVisible: function (label) { return op('is_visible', {}, label); },
    isMinimized: function (label) { return op('is_minimized', {}, label); },
    setTheme: function (theme) { return op('set_theme', { theme: theme === undefined ? null : theme }); },
    outerPosition: function (label) { return op('outer_position', {}, label); },
    outerSize: function (label) { return op('outer_size', {}, label); },
    innerSize: function (label) { return op('inner_size', {}, label); },
    scaleFactor: function (label) { return op('scale_factor', {}, label); },
    currentMonitor: function (label) { return op('current_monitor', {}, label); },
    primaryMonitor: function (label) { return op('primary_monitor', {}, label); },
    requestUserAttention: function (critical, label) {
      return op('request_user_attention', { critical: !!critical }, label);
    },
    startDragging: function (label) { return op('start_dragging', {}, label); },
    onCloseRequested: function (handler) {
      return op('intercept_close', { enabled: true }).then(function () {
        return listen('velto://close-requested', handler);
      });
    }
  };
  Object.defineProperty(window, '__VELTO__', {
    value: Object.freeze({
      label: LABEL,
      invoke: invoke,
      listen: listen,
      once: once,
      emit: function (event, payload) {
        return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to',
                      { target: target, event: event, payload: payload === undefined ? null : payload });
      },
      window: Object.freeze(win),
      autostart: Object.freeze({
        enable: function () { return invoke('plugin:autostart|enable', {}); },
        disable: function () { return invoke('plugin:autostart|disable', {}); },
        isEnabled: function () { return invoke('plugin:autostart|is_enabled', {}); }
      }),
      _dispatch: dispatch
    }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}  // namespace

std::string bridge_script(std::string_view label) {
  std::string s = kBridge;
  std::string quoted = Json(std::string(label)).dump();
  s.replace(s.find("@LABEL@"), 7, quoted);
  return s;
}

}  // namespace velto::shell::detail
