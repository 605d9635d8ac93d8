#include "xdo_text.h"

extern "C" {
#include <xdo.h>
}

namespace velto::input {

XdoTextOutcome type_text_into_focus(const char* text, unsigned delay_us) {
  xdo_t* xdo = xdo_new(nullptr);
  if (!xdo) return XdoTextOutcome::no_context;
  const int rc = xdo_enter_text_window(xdo, CURRENTWINDOW, text, delay_us);
  xdo_free(xdo);
  return rc == XDO_SUCCESS ? XdoTextOutcome::typed : XdoTextOutcome::failed;
}

}  // namespace velto::input
