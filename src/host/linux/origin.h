// Private to the backend: the application's own origin. The page is served under this scheme
// and host only, and only pages there reach the bridge, the microphone and navigation.
#pragma once

#include <string_view>

namespace host::linux_backend {

inline constexpr std::string_view kScheme = "vornell";
inline constexpr std::string_view kOrigin = "vornell://localhost";
inline constexpr std::string_view kOriginPrefix = "vornell://localhost/";

inline bool is_own_uri(std::string_view uri) { return uri.starts_with(kOriginPrefix); }

}  // namespace host::linux_backend
