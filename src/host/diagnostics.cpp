/*
 * Assembles the prefix, the message and a newline into one string, then writes and flushes it; the
 * overload without a stream uses standard error.
 */
#include "diagnostics.h"

#include <iostream>
#include <string>

namespace host {

void report(std::ostream& err, std::string_view message) {
  std::string line = "Vornell: ";
  line += message;
  line += '\n';
  err << line << std::flush;
}

void report(std::string_view message) { report(std::cerr, message); }

}  // namespace host
