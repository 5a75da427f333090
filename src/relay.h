// The relay routes: each forwards one request to a fixed URL of the maker's
// service and passes the service's status and body back to the browser.
#pragma once

#include <string>

#include "error.h"
#include "http_types.h"

namespace ovela {

// Makes the handler of one relay route. `method` is the one method it takes
// (compared case and all); `target` is the absolute https URL it forwards to.
// Each call makes a client of its own, shared by that route's exchanges.
Result<Handler> proxyNorvex(std::string method, std::string target);

}  // namespace ovela
