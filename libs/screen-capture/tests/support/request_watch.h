#pragma once
// Counts the image requests (core GetImage and MIT-SHM's) the X server receives from
// any client, through the RECORD extension, so a test can tell that no image was
// asked for.

#include <memory>

namespace velto::testing {

class GetImageWatch {
 public:
  GetImageWatch();  // starts recording on the server named by DISPLAY
  ~GetImageWatch();
  GetImageWatch(const GetImageWatch&) = delete;
  GetImageWatch& operator=(const GetImageWatch&) = delete;

  bool ok() const;
  // Image requests since the start, counted once the server has handled everything
  // sent before this call (a 1x1 marker request of the watch's own closes the count).
  int count();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velto::testing
