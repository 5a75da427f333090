// The two refusals that keep other web sites out of the local API:
// - a Host that names anything but localhost, a name under .localhost, an
//   address of 127.0.0.0/8 or [::1], each with an optional port (a site
//   that rebinds its own name to 127.0.0.1; 0.0.0.0 or [::ffff:7f00:1],
//   which reach the listener but which browsers do not treat as loopback):
//   403 "host not allowed";
// - a request other than GET, HEAD and OPTIONS that the browser marks as
//   coming from another site (Sec-Fetch-Site neither "same-origin" nor
//   "none"), or whose Origin names another host or port than Host: 403
//   "cross-origin request refused";
// - a request for anything but the page that the browser marks as made by
//   another site (Sec-Fetch-Site) for anything but a top-level GET or HEAD
//   navigation: the same 403.
// Requests without these headers (local scripts, curl) pass.
#pragma once

#include <optional>
#include <string_view>

#include "server/http_types.h"

namespace ovela {

bool isAllowedHost(std::string_view host);

// The refusal for `head`, or nullopt when it may be served.
std::optional<Reply> refuseForeignRequest(const http::request_header<>& head);

}  // namespace ovela
