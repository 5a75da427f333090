// The relay routes: each forwards one request to a fixed URL of the maker's
// service and passes the service's status and body back to the browser.
// A wrong method (case counts; HEAD and OPTIONS too) gets 405 "method not
// allowed" and nothing is sent. Otherwise the fixed URL is asked, with only
// the first 16,384 bytes of a POST body labelled "application/json" and no
// inbound header; the status comes back unchanged, labelled
// "application/json" with no service header, and at most 1 MiB of the body
// is streamed through as it arrives. One 15 s limit covers the whole
// exchange. Failure before the reply head, a status outside 100 to 599
// among them, gives 502 with the client's error. A body cut short (the service closes early or
// breaks, or the limit runs out in the middle) aborts the reply, so that the browser sees a failed
// request rather than a torn body passed on as whole; the cut after 1 MiB is a normal end. A
// browser that leaves ends the exchange at once.
#pragma once

#include <string>

#include "server/http_types.h"

namespace ovela {

// Makes the handler of one relay route. `method` is the one method it takes
// (compared case and all); `target` is the absolute https URL it forwards to.
// Each call makes a client of its own, shared by that route's exchanges. A
// target that cannot be used is not refused here: each request to the route
// is then answered 500 with the reason.
Handler proxyNorvex(std::string method, std::string target);

}  // namespace ovela
