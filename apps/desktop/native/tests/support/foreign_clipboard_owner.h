#pragma once
// Another program owning the X11 CLIPBOARD selection, on a connection of its own: it
// answers each target from its table (property type and bytes) and refuses any other;
// with `hold` set it keeps requests unanswered until released. The selection returns
// to nobody when it ends.

#include <map>
#include <memory>
#include <string>

namespace velto::commands::testing_support {

class ForeignClipboardOwner {
 public:
  struct Answer {
    std::string type;
    std::string bytes;
  };
  explicit ForeignClipboardOwner(std::map<std::string, Answer> answers, bool hold = false);
  ~ForeignClipboardOwner();

  // Waits (up to 20 s, then a test failure) until a request has arrived.
  void wait_for_request();
  void release();
  // Whether the server still names this owner's window as the selection's owner (asked
  // on a connection of its own).
  bool owns_selection() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::commands::testing_support
