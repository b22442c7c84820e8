// The program's configuration, fixed at build time: its identity, the widget window, the default
// icon, and the application context that the host is built from.
#pragma once

#include <string_view>

#include "host/app_context.h"
#include "host/result.h"

namespace vornell {

inline constexpr std::string_view kIdentifier = "app.quillbrae.desktop";
inline constexpr std::string_view kProductName = "Vornell";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kWidgetLabel = "widget";

host::AppConfig app_config(std::string_view version = kVersion);
host::WindowConfig widget_window_config();
host::Image default_icon();

// Everything the host builds the application from. Fails only when the version text does not
// parse or the grant's window pattern does not compile, which the constants never do.
host::Result<host::AppContext> build_app_context(const host::EmbeddedFiles& files,
                                                 std::string_view version = kVersion);

}  // namespace vornell
