#pragma once
// Internal failures that the program survives: an exception that escaped a runtime
// task, a blocking job or a joinable thread is turned into a failed join there, and
// reported here first, so that the run can still be marked as one that failed
// inside. One hook for the whole process; setting it replaces the previous one.

#include <exception>
#include <string>
#include <string_view>

namespace velto {

using PanicHook = void (*)(std::string_view what) noexcept;

void set_panic_hook(PanicHook hook) noexcept;
// Calls the hook, if any, with `what`.
void report_panic(std::string_view what) noexcept;
// report_panic with the message of the exception being handled; call inside a catch.
void report_current_exception() noexcept;

}  // namespace velto
