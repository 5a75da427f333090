// The routine page, web/index.html, compiled into the host with the build's
// origins filled in. Served from this memory as it stands.
#pragma once

#include <span>

namespace ovela {
extern const std::span<const char> kPage;
}  // namespace ovela
