#include "guarded.h"

#include <exception>
#include <string>

#include "diagnostics.h"

namespace host {
namespace {

void report_failure(const char* where, const char* what) noexcept {
  try {
    report(std::string("internal failure in ") + where + ": " + what);
  } catch (...) {
    // Nothing left to say it with.
  }
}

}  // namespace

bool guarded(const char* where, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    // Said while the exception, which owns the text, still exists.
    report_failure(where, e.what());
  } catch (...) {
    report_failure(where, "an unknown exception");
  }
  return false;
}

}  // namespace host
