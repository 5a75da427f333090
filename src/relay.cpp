#include "relay.h"

namespace ovela {

// Placeholder until the relay client lands: the routes answer 502.
Result<Handler> proxyNorvex(std::string method, std::string target) {
  (void)method;
  (void)target;
  return Handler{[](const Request&) -> Outcome {
    return plainError(http::status::bad_gateway, "relay not available");
  }};
}

}  // namespace ovela
