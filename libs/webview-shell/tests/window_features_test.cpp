// test-env: display bus wm
// What the shell tells pages about their windows and what a window manager makes of
// them: real GTK windows under Xvfb with openbox, pages driven through the Driver, the
// windows checked from outside with xprop, xwininfo and xdotool.

#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <velto/webview-shell/shell.h>
#include <velto/webview-shell/testing.h>

// The strut client and the screenshot speak Xlib; its macros are taken back at once.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace fs = std::filesystem;
using namespace velto::shell;
using velto::shell::testing::Driver;
using velto::shell::testing::run_app;
using namespace std::chrono_literals;

namespace {

std::string sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Waits for a condition of the outside world (a property a window manager sets).
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::vector<std::string> hex_ids(const std::string& text) {
  std::vector<std::string> out;
  std::regex id("0x[0-9a-fA-F]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

// The managed client window whose WM_WINDOW_ROLE is `role` ("" while there is none).
std::string xid_now(const std::string& role) {
  std::string list = sh("xprop -root -notype _NET_CLIENT_LIST");
  for (const std::string& id : hex_ids(list.substr(list.find('#') == std::string::npos ? 0 : list.find('#')))) {
    if (sh("xprop -id " + id + " -notype WM_WINDOW_ROLE").find("= \"" + role + "\"") != std::string::npos) return id;
  }
  return "";
}

std::string xid_of(const std::string& role) {
  std::string id;
  eventually([&] { return !(id = xid_now(role)).empty(); });
  return id;
}

std::string prop(const std::string& id, const std::string& name) { return sh("xprop -id " + id + " -notype " + name); }

std::vector<long> cardinals(const std::string& id, const std::string& name) {
  std::string text = prop(id, name);
  std::vector<long> out;
  size_t eq = text.find('=');
  if (eq == std::string::npos) return out;
  std::regex num("-?[0-9]+");
  std::string rest = text.substr(eq + 1);
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), num); it != std::sregex_iterator(); ++it)
    out.push_back(std::stol(it->str()));
  return out;
}

// xwininfo's absolute position and size of a client window.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry wininfo(const std::string& id) {
  std::string text = sh("xwininfo -id " + id);
  auto field = [&](const std::string& name) {
    std::smatch m;
    std::regex re(name + ":\\s*(-?[0-9]+)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -99999;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// WebKit keeps storage under the user's folders: tests give it folders of their own.
void private_data_folders() {
  static std::string root = [] {
    char tmpl[] = "/tmp/velto-window-test-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    static std::string removed_at_exit = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed_at_exit, ec);
    });
    return dir;
  }();
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
}

Context context(int width = 400, int height = 300) {
  private_data_folders();
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Velto";
  main.width = width;
  main.height = height;
  main.x = 40;
  main.y = 40;
  Context ctx;
  ctx.config.identifier = "com.velto.windowtest";
  ctx.config.product_name = "Velto";
  ctx.config.version = "0.0.1";
  ctx.config.windows = {main};
  ctx.config.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' velto-ipc://localhost";
  ctx.assets = fixture::assets();
  return ctx;
}

// Records every window event a page hears, in arrival order, as {type, ...payload}.
const char* kRecorder =
    "window.wlog = window.wlog || [];"
    "for (const k of ['created', 'error', 'destroyed', 'focus', 'moved', 'resized'])"
    "  __VELTO__.listen('velto://window-' + k, (e) => window.wlog.push(Object.assign({type: k}, e.payload)));"
    "return true;";

bool page_ready(Driver& d, const std::string& label) {
  return d.wait_for(label, "window.fixture && window.fixture.ready") && d.js(label, kRecorder) == true;
}

Json log_of(Driver& d, const std::string& page, const std::string& label) {
  return d.js(page, "return window.wlog.filter((e) => e.label === " + Json(label).dump() + ");");
}

// Forgets what the main page heard so far, before an action whose events are awaited.
void forget(Driver& d) { d.js("main", "window.wlog.length = 0; return true;"); }

bool heard(Driver& d, const std::string& page, const std::string& match) {
  return d.wait_for(page, "window.wlog.some((e) => " + match + ")");
}

// The index of the first event of `log` at or after `from` that has every field of `want`.
int index_of(const Json& log, const Json& want, int from = 0) {
  for (int i = from; i < static_cast<int>(log.size()); ++i) {
    bool all = true;
    for (auto& [k, v] : want.items()) all = all && log[i].contains(k) && log[i][k] == v;
    if (all) return i;
  }
  return -1;
}

void save_screen(const fs::path& png) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  ::Window root = DefaultRootWindow(dpy);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  XImage* img = XGetImage(dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<size_t>(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      rgb.push_back(static_cast<unsigned char>((p & img->red_mask) >> __builtin_ctzl(img->red_mask)));
      rgb.push_back(static_cast<unsigned char>((p & img->green_mask) >> __builtin_ctzl(img->green_mask)));
      rgb.push_back(static_cast<unsigned char>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask)));
    }
  XDestroyImage(img);
  XCloseDisplay(dpy);
  fs::create_directories(png.parent_path());
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height, a.width * 3,
                                           nullptr, nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  std::printf("screenshot: %s\n", png.c_str());
}

// The web processes this process started.
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line, comm;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
    }
    if (ppid == getpid() && comm.starts_with("WebKitWebProces")) out.insert(std::stoi(name));
  }
  return out;
}

// A TCP port on loopback that nobody listens on.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(WindowFeatures, EventsFollowEachWindowInOrderToItsEnd) {
  Builder b;
  b.context(context());
  b.invoke_handler([](Invocation&) { return false; });
  int code = run_app(b, [&](AppHandle app, Driver& d) {
    ASSERT_TRUE(page_ready(d, "main"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.create({label: 'child-1', url: 'index.html', width: 320, height: 240,"
                               " visible: false})"),
              (Json{{"ok", "child-1"}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-1' && e.type === 'created'"));
    ASSERT_TRUE(page_ready(d, "child-1"));

    EXPECT_EQ(d.invoke("main", "__VELTO__.window.show('child-1')"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.focus('child-1')"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-1' && e.type === 'focus' && e.focused"));
    std::string child = xid_of("child-1"), main = xid_of("main");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(main.empty());

    // xdotool moves the client; the page hears where the frame went, as the query does.
    sh("xdotool windowmove " + child + " 300 200");
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-1' && e.type === 'moved'"));
    Json pos = d.invoke("main", "__VELTO__.window.outerPosition('child-1')");
    ASSERT_TRUE(pos.contains("ok")) << pos;
    ASSERT_TRUE(heard(d, "main",
                      "e.label === 'child-1' && e.type === 'moved' && e.x === " + std::to_string(pos["ok"]["x"].get<int>()) +
                          " && e.y === " + std::to_string(pos["ok"]["y"].get<int>())));
    std::vector<long> extents = cardinals(child, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(extents.size(), 4u);
    Geometry g = wininfo(child);
    EXPECT_EQ(pos["ok"], (Json{{"x", g.x - extents[0]}, {"y", g.y - extents[2]}}));

    sh("xdotool windowsize " + child + " 500 350");
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-1' && e.type === 'resized' && e.width === 500 && e.height === 350"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.innerSize('child-1')"), (Json{{"ok", {{"width", 500}, {"height", 350}}}}));

    // A burst of moves 10 ms apart, inside the 50 ms pacing: whatever was paced out, the
    // last position always arrives. The frame lands where the first move put it relative
    // to the asked position.
    int dx = pos["ok"]["x"].get<int>() - 300, dy = pos["ok"]["y"].get<int>() - 200;
    std::string burst = "xdotool";
    for (int i = 1; i <= 5; ++i)
      burst += " windowmove " + child + " " + std::to_string(400 + 20 * i) + " 200" + (i < 5 ? " sleep 0.01" : "");
    sh(burst);
    ASSERT_TRUE(heard(d, "main",
                      "e.label === 'child-1' && e.type === 'moved' && e.x === " + std::to_string(500 + dx) +
                          " && e.y === " + std::to_string(200 + dy)));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.outerPosition('child-1')"),
              (Json{{"ok", {{"x", 500 + dx}, {"y", 200 + dy}}}}));
    // The window hears its own life as well.
    EXPECT_TRUE(heard(d, "child-1", "e.label === 'child-1' && e.type === 'focus' && e.focused"));
    EXPECT_TRUE(heard(d, "child-1", "e.label === 'child-1' && e.type === 'moved' && e.x === " + std::to_string(500 + dx)));

    // Another window takes the focus.
    sh("xdotool windowactivate --sync " + main);
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-1' && e.type === 'focus' && !e.focused"));

    // A grandchild reports to its creator and to "main", not to a sibling of its creator.
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.create({label: 'child-2', url: 'index.html', visible: false})"),
              (Json{{"ok", "child-2"}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-2' && e.type === 'created'"));
    ASSERT_TRUE(page_ready(d, "child-2"));
    EXPECT_EQ(d.invoke("child-1", "__VELTO__.window.create({label: 'grand-1', url: 'index.html', visible: false})"),
              (Json{{"ok", "grand-1"}}));
    ASSERT_TRUE(heard(d, "child-1", "e.label === 'grand-1' && e.type === 'created'"));
    ASSERT_TRUE(heard(d, "main", "e.label === 'grand-1' && e.type === 'created'"));

    EXPECT_EQ(d.invoke("main", "__VELTO__.window.destroy('child-1')"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'child-1' && e.type === 'destroyed'"));
    // Something after it, to wait on: nothing of child-1 may have come in between.
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.destroy('grand-1')"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'grand-1' && e.type === 'destroyed'"));

    Json log = log_of(d, "main", "child-1");
    int created = index_of(log, {{"type", "created"}});
    int focused = index_of(log, {{"type", "focus"}, {"focused", true}});
    int moved = index_of(log, {{"type", "moved"}}, focused);
    int resized = index_of(log, {{"type", "resized"}, {"width", 500}, {"height", 350}}, moved);
    int blurred = index_of(log, {{"type", "focus"}, {"focused", false}}, resized);
    int destroyed = index_of(log, {{"type", "destroyed"}});
    EXPECT_EQ(created, 0) << log;
    EXPECT_LT(created, focused) << log;
    EXPECT_LT(focused, moved) << log;
    EXPECT_LT(moved, resized) << log;
    EXPECT_LT(resized, blurred) << log;
    EXPECT_EQ(destroyed, static_cast<int>(log.size()) - 1) << log;
    EXPECT_EQ(index_of(log, {{"type", "error"}}), -1) << log;
    // A sibling hears nothing of windows it did not create.
    EXPECT_EQ(log_of(d, "child-2", "child-1"), Json::array());
    EXPECT_EQ(log_of(d, "child-2", "grand-1"), Json::array());
  });
  EXPECT_EQ(code, 7);
}

TEST(WindowFeatures, AFailedLoadAndAGoneWebProcessAreErrors) {
  Builder b;
  b.context(context());
  b.invoke_handler([](Invocation&) { return false; });
  int code = run_app(b, [&](AppHandle app, Driver& d) {
    ASSERT_TRUE(page_ready(d, "main"));
    // A page of the own origin that is not there, and a page nobody serves.
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.create({label: 'missing', url: '/no-such-page.html'})"),
              (Json{{"ok", "missing"}}));
    WindowConfig refused;
    refused.label = "refused";
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    refused.external_url = true;
    ASSERT_TRUE(app.create_window(refused).ok());
    // Shown windows take the focus too; what matters here is their page's fate.
    auto fate = [&](const std::string& label) {
      return d.js("main", "return window.wlog.filter((e) => e.label === " + Json(label).dump() +
                              " && (e.type === 'created' || e.type === 'error'));");
    };
    for (const char* label : {"missing", "refused"}) {
      ASSERT_TRUE(heard(d, "main", std::string("e.label === '") + label + "' && e.type === 'error'")) << label;
      EXPECT_EQ(fate(label), (Json{{{"type", "error"}, {"label", label}, {"code", "window_load_failed"}}})) << label;
    }

    std::set<pid_t> before = web_processes();
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.create({label: 'victim', url: 'index.html'})"), (Json{{"ok", "victim"}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'victim' && e.type === 'created'"));
    ASSERT_TRUE(d.wait_for("victim", "window.fixture && window.fixture.ready"));
    std::vector<pid_t> fresh;
    for (pid_t p : web_processes())
      if (!before.count(p)) fresh.push_back(p);
    ASSERT_EQ(fresh.size(), 1u) << "the victim's web process is not the only new one";
    ASSERT_EQ(kill(fresh[0], SIGKILL), 0);
    ASSERT_TRUE(heard(d, "main", "e.label === 'victim' && e.type === 'error'"));
    EXPECT_EQ(fate("victim"),
              (Json{{{"type", "created"}, {"label", "victim"}},
                    {{"type", "error"}, {"label", "victim"}, {"code", "window_process_gone"}}}));
    EXPECT_TRUE(app.window("victim").has_value());  // the window stays for its owner to decide
  });
  EXPECT_EQ(code, 7);
}

TEST(WindowFeatures, RolesParentsLimitsAttentionAndFrames) {
  Builder b;
  b.context(context());
  b.invoke_handler([](Invocation&) { return false; });
  int code = run_app(b, [&](AppHandle app, Driver& d) {
    ASSERT_TRUE(page_ready(d, "main"));
    auto create = [&](const std::string& options) {
      return d.invoke("main", "__VELTO__.window.create(" + options + ")");
    };
    EXPECT_EQ(create("{label: 'holder', url: 'index.html', title: 'Velto', width: 360, height: 260, x: 480, y: 40}"),
              (Json{{"ok", "holder"}}));
    EXPECT_EQ(create("{label: 'panel', url: 'index.html', title: 'Velto', width: 240, height: 160, parent: 'holder'}"),
              (Json{{"ok", "panel"}}));
    EXPECT_EQ(create("{label: 'capped', url: 'index.html', title: 'Velto', width: 300, height: 200, x: 40, y: 420,"
                     " maxHeight: 560}"),
              (Json{{"ok", "capped"}}));
    // An unknown parent, and limits that cannot hold, create nothing.
    EXPECT_EQ(create("{label: 'orphan', url: 'index.html', parent: 'nobody'}"), (Json{{"err", "window_not_found"}}));
    EXPECT_EQ(create("{label: 'orphan', url: 'index.html', minHeight: 600, maxHeight: 560}"),
              (Json{{"err", "window_size_invalid"}}));
    EXPECT_EQ(create("{label: 'orphan', url: 'index.html', parent: 7}"), (Json{{"err", "window_options_invalid"}}));
    EXPECT_FALSE(app.window("orphan").has_value());

    std::map<std::string, std::string> xid;
    for (const char* label : {"main", "holder", "panel", "capped"}) {
      xid[label] = xid_of(label);
      ASSERT_FALSE(xid[label].empty()) << label;
      EXPECT_EQ(prop(xid[label], "WM_WINDOW_ROLE"), std::string("WM_WINDOW_ROLE = \"") + label + "\"\n") << label;
      EXPECT_NE(prop(xid[label], "WM_NAME").find("\"Velto\""), std::string::npos) << label;
    }
    std::vector<std::string> transient = hex_ids(prop(xid["panel"], "WM_TRANSIENT_FOR"));
    ASSERT_EQ(transient.size(), 1u);
    EXPECT_EQ(std::stoul(transient[0], nullptr, 16), std::stoul(xid["holder"], nullptr, 16));
    EXPECT_EQ(prop(xid["holder"], "WM_TRANSIENT_FOR").find("window id"), std::string::npos);

    // maxHeight reaches the manager as a size hint and caps a resize asked from outside.
    EXPECT_NE(prop(xid["capped"], "WM_NORMAL_HINTS").find("maximum size: 32767 by 560"), std::string::npos)
        << prop(xid["capped"], "WM_NORMAL_HINTS");
    sh("xdotool windowsize " + xid["capped"] + " 420 900");
    ASSERT_TRUE(heard(d, "main", "e.label === 'capped' && e.type === 'resized' && e.width === 420"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.innerSize('capped')"), (Json{{"ok", {{"width", 420}, {"height", 560}}}}));
    EXPECT_EQ(wininfo(xid["capped"]).height, 560);

    // The frame: outer less inner is what openbox puts around the window.
    for (const char* label : {"main", "holder", "capped"}) {
      std::vector<long> e = cardinals(xid[label], "_NET_FRAME_EXTENTS");
      ASSERT_EQ(e.size(), 4u) << label;
      EXPECT_GT(e[2], 0) << label << ": openbox draws a title bar";
      Json outer = d.invoke("main", std::string("__VELTO__.window.outerSize('") + label + "')")["ok"];
      Json inner = d.invoke("main", std::string("__VELTO__.window.innerSize('") + label + "')")["ok"];
      ASSERT_TRUE(outer.is_object() && inner.is_object()) << label;
      EXPECT_EQ(outer["width"].get<long>() - inner["width"].get<long>(), e[0] + e[1]) << label;
      EXPECT_EQ(outer["height"].get<long>() - inner["height"].get<long>(), e[2] + e[3]) << label;
      Geometry g = wininfo(xid[label]);
      EXPECT_EQ(inner, (Json{{"width", g.width}, {"height", g.height}})) << label;
    }
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.scaleFactor()"), (Json{{"ok", 1}}));

    // Attention: asked while another window has the focus, given up when it gets it.
    sh("xdotool windowactivate --sync " + xid["main"]);
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.requestUserAttention(true, 'holder')"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] {
      return prop(xid["holder"], "_NET_WM_STATE").find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
    })) << prop(xid["holder"], "_NET_WM_STATE");
    EXPECT_NE(prop(xid["holder"], "WM_HINTS").find("urgency"), std::string::npos);
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.requestUserAttention('loud', 'holder')"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('plugin:window|request_user_attention', {label: 'holder', critical: 1})"),
              (Json{{"err", "window_options_invalid"}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.requestUserAttention(false, 'nobody')"),
              (Json{{"err", "window_not_found"}}));

    // Every page painted at its final size before the picture is taken.
    for (const char* label : {"main", "holder", "panel", "capped"}) {
      ASSERT_TRUE(d.wait_for(label, "window.fixture && window.fixture.ready")) << label;
      d.js(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    }
    save_screen(fs::path(VELTO_BINARY_DIR) / "screenshots" / "shell-window-features.png");

    sh("xdotool windowactivate --sync " + xid["holder"]);
    EXPECT_TRUE(eventually([&] {
      return prop(xid["holder"], "_NET_WM_STATE").find("DEMANDS_ATTENTION") == std::string::npos &&
             prop(xid["holder"], "WM_HINTS").find("urgency") == std::string::npos;
    })) << prop(xid["holder"], "WM_HINTS");

    // The parent goes first: the child stays, no longer transient for anything.
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.destroy('holder')"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(heard(d, "main", "e.label === 'holder' && e.type === 'destroyed'"));
    EXPECT_TRUE(app.window("panel").has_value());
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.isVisible('panel')"), (Json{{"ok", true}}));
    EXPECT_TRUE(eventually([&] { return prop(xid["panel"], "WM_TRANSIENT_FOR").find("window id") == std::string::npos; }))
        << prop(xid["panel"], "WM_TRANSIENT_FOR");
    EXPECT_EQ(xid_now("panel"), xid["panel"]);
  });
  EXPECT_EQ(code, 7);
}

// A panel along the bottom of the left monitor that reserves 40 pixels, as a dock does.
class Strut {
 public:
  explicit Strut(int width, int screen_height) : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = False;
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, screen_height - 40, width, 40, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect, &a);
    Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(dpy_, w_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
    long partial[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, width - 1};
    XChangeProperty(dpy_, w_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(partial), 12);
    long strut[4] = {0, 0, 0, 40};
    XChangeProperty(dpy_, w_, XInternAtom(dpy_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    XMapWindow(dpy_, w_);
    XSync(dpy_, False);
  }
  ~Strut() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
  ::Window w_ = 0;
};

TEST(WindowFeatures, MonitorsWorkAreasAndTheNativeDrag) {
  int rc = -1;
  sh("xrandr --setmonitor '*Left' 1280/338x1080/286+0+0 screen && "
     "xrandr --setmonitor Right 640/169x540/143+1280+0 none",
     &rc);
  ASSERT_EQ(rc, 0) << sh("xrandr --listmonitors");
  Builder b;
  b.context(context());
  b.invoke_handler([](Invocation&) { return false; });
  int code = run_app(b, [&](AppHandle app, Driver& d) {
    ASSERT_TRUE(page_ready(d, "main"));
    std::string main = xid_of("main");
    ASSERT_FALSE(main.empty());
    const Json left = {{"name", "Left"}, {"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1080}, {"scaleFactor", 1},
                       {"workArea", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1080}}}};
    const Json right = {{"name", "Right"}, {"x", 1280}, {"y", 0}, {"width", 640}, {"height", 540}, {"scaleFactor", 1},
                        {"workArea", {{"x", 1280}, {"y", 0}, {"width", 640}, {"height", 540}}}};
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.currentMonitor()"), (Json{{"ok", left}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.primaryMonitor()"), (Json{{"ok", left}}));

    forget(d);
    sh("xdotool windowmove " + main + " 1400 100");
    ASSERT_TRUE(heard(d, "main", "e.label === 'main' && e.type === 'moved' && e.x >= 1280"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.currentMonitor()"), (Json{{"ok", right}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.primaryMonitor()"), (Json{{"ok", left}}));
    forget(d);
    sh("xdotool windowmove " + main + " 100 100");
    ASSERT_TRUE(heard(d, "main", "e.label === 'main' && e.type === 'moved' && e.x < 1280"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.currentMonitor()"), (Json{{"ok", left}}));

    // A dock's strut shrinks the work area of the monitor it stands on, nothing else.
    Strut strut(1280, 1080);
    ASSERT_TRUE(strut.ok());
    Json shrunk = left;
    shrunk["workArea"]["height"] = 1040;
    Json now;
    EXPECT_TRUE(eventually([&] { return (now = d.invoke("main", "__VELTO__.window.currentMonitor()")) == Json{{"ok", shrunk}}; }))
        << now;
    forget(d);
    sh("xdotool windowmove " + main + " 1400 100");
    ASSERT_TRUE(heard(d, "main", "e.label === 'main' && e.type === 'moved' && e.x >= 1280"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.currentMonitor()"), (Json{{"ok", right}}));

    // The native drag: refused without a press, then the frame follows the pointer, here
    // back onto the left monitor.
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.startDragging()"), (Json{{"err", "window_drag_unavailable"}}));
    ASSERT_EQ(d.js("main",
                   "window.drag = null;"
                   "document.addEventListener('mousedown', (e) => {"
                   "  if (e.button !== 0) return;"
                   "  __VELTO__.window.startDragging().then(() => { window.drag = 'started'; },"
                   "                                       (err) => { window.drag = err; });"
                   "});"
                   "return true;"),
              true);
    Json start = d.invoke("main", "__VELTO__.window.outerPosition()")["ok"];
    Geometry g = wininfo(main);
    sh("xdotool mousemove " + std::to_string(g.x + 60) + " " + std::to_string(g.y + 60) + " mousedown 1");
    ASSERT_TRUE(d.wait_for("main", "window.drag !== null"));
    EXPECT_EQ(d.js("main", "return window.drag;"), "started");
    // The manager moves the frame by the pointer's offset once it holds the drag.
    std::string target_x = std::to_string(start["x"].get<int>() - 500);
    std::string target_y = std::to_string(start["y"].get<int>() + 150);
    bool followed = eventually([&] {
      // Two steps, so that each try moves the pointer even when it is already there.
      sh("xdotool mousemove " + std::to_string(g.x + 61 - 500) + " " + std::to_string(g.y + 60 + 150) + " mousemove " +
         std::to_string(g.x + 60 - 500) + " " + std::to_string(g.y + 60 + 150));
      Json p = d.invoke("main", "__VELTO__.window.outerPosition()");
      return p.contains("ok") && p["ok"]["x"].dump() == target_x && p["ok"]["y"].dump() == target_y;
    });
    sh("xdotool mouseup 1");
    EXPECT_TRUE(followed) << d.invoke("main", "__VELTO__.window.outerPosition()");
    EXPECT_TRUE(heard(d, "main", "e.label === 'main' && e.type === 'moved' && e.x === " + target_x + " && e.y === " + target_y));
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.currentMonitor()"), (Json{{"ok", shrunk}}));
    // The press was spent on that drag.
    EXPECT_EQ(d.invoke("main", "__VELTO__.window.startDragging()"), (Json{{"err", "window_drag_unavailable"}}));
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
