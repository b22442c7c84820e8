/*
 * Writes a fatal message, with the program's prefix, and flushes it.
 */
#include "process.h"

#include <ostream>

namespace host {

void report_fatal(std::ostream& err, std::string_view message) {
  err << "Vornell: " << message << '\n';
  err.flush();
}

}  // namespace host
