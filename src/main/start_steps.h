// The seams of the start sequence that the unit tests replace.
#pragma once

#include <functional>
#include <string_view>

#include "host/context.h"
#include "host/process.h"

namespace vornell {

inline constexpr int kStartFailure = 101;
inline constexpr std::string_view kContextFailedNotice =
    "Vornell: the generated application context failed during its creation\n";

using ContextBuilder =
    std::function<host::Result<host::AppContext>(const host::EmbeddedFiles&)>;

int run_program(host::StartServices& services, const ContextBuilder& build_context);

}  // namespace vornell
