// test-env: display bus
// The built executable: it shows window "main" titled "Velto" at 1000x700 and stays up
// until the window is closed, then exits with status 0.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Found {
  Window window;
  int width, height;
};

std::optional<Found> find_viewable(Display* dpy, Window w, const std::string& title) {
  char* name = nullptr;
  XWindowAttributes attrs{};
  if (XFetchName(dpy, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable) {
      return Found{w, attrs.width, attrs.height};
    }
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Found> out;
  for (unsigned i = 0; i < n && !out; ++i) out = find_viewable(dpy, children[i], title);
  if (children) XFree(children);
  return out;
}

TEST(Application, ShowsMainAndStaysUpUntilClosed) {
  const std::string exe = std::string(VELTO_BINARY_DIR) + "/apps/desktop/native/velto";
  ASSERT_TRUE(std::filesystem::exists(exe));
  char tmpl[] = "/tmp/velto-app-XXXXXX";
  std::string data = mkdtemp(tmpl);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("HOME", data.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::optional<Found> main;
  for (auto end = std::chrono::steady_clock::now() + 60s; !main && std::chrono::steady_clock::now() < end;) {
    main = find_viewable(dpy, DefaultRootWindow(dpy), "Velto");
    if (!main) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(main) << "no viewable window titled Velto";
  EXPECT_EQ(main->width, 1000);
  EXPECT_EQ(main->height, 700);

  std::this_thread::sleep_for(2s);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the application ended by itself";

  // Close it the way a window manager does.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = main->window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, main->window, False, NoEventMask, &ev);
  XFlush(dpy);

  pid_t done = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; done == 0 && std::chrono::steady_clock::now() < end;) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(100ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the application did not exit after its window was closed";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  XCloseDisplay(dpy);
  std::filesystem::remove_all(data);
}

}  // namespace
