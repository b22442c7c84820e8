// The program's diagnostics: single lines on standard error (or the stream given), each
// beginning "Vornell: " and written whole in one write, so that lines of several threads never
// mix. Any thread.
#pragma once

#include <iosfwd>
#include <string_view>

namespace host {

void report(std::ostream& err, std::string_view message);
void report(std::string_view message);  // on standard error

}  // namespace host
