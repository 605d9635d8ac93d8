#pragma once
// A stand-in for GNOME's screen saver on the private session bus of a test
// (// test-env: bus): it owns "org.gnome.ScreenSaver" on a connection and thread of its
// own and answers GetActive on /org/gnome/ScreenSaver as the test says, so the desktop
// lock state is what the test wants.

#include <memory>
#include <string>

namespace velto::testing {

class FakeScreenSaver {
 public:
  // "unlocked" and "locked" answer (false) and (true); "other" answers a reply of
  // another type, "error" an error, "hang" nothing at all; "absent" gives the name up.
  explicit FakeScreenSaver(const std::string& answer = "unlocked");
  ~FakeScreenSaver();
  FakeScreenSaver(const FakeScreenSaver&) = delete;
  FakeScreenSaver& operator=(const FakeScreenSaver&) = delete;

  // Takes effect once the lock state's 250 ms reuse of the previous answer is over.
  void answer(const std::string& state);
  // GetActive calls received so far.
  int calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::testing
