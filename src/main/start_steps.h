// The seams of the start sequence that the unit tests replace.
#pragma once

#include <functional>
#include <string_view>

#include "host/app_context.h"
#include "host/process.h"

namespace vornell {

inline constexpr std::string_view kContextFailedNotice =
    "the generated application context failed during its creation";

using ContextBuilder =
    std::function<host::Result<host::AppContext>(const host::EmbeddedFiles&)>;

int run_program(host::StartServices& services, const ContextBuilder& build_context);

}  // namespace vornell
