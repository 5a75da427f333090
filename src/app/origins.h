// The maker's two HTTPS origins, fixed when the host is built
// (OVELA_SERVICE_ORIGIN and OVELA_TOOLS_ORIGIN), without a trailing slash.
#pragma once

#include <string_view>

namespace ovela {
extern const std::string_view kServiceOrigin;
extern const std::string_view kToolsOrigin;
}  // namespace ovela
