// The listen address grammar, in the process: how "host:port" splits, how
// the port reads as a number, and which addresses go to the resolver.
#include "server/listen_address.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

namespace ovela {
namespace {

// The endpoints as formatEndpoint writes them, or the error's message.
std::vector<std::string> resolved(std::string_view address) {
  // The context is never run, so listenEndpoints has to have its answer by the time it returns.
  boost::asio::io_context io;
  auto endpoints = listenEndpoints(io, address);
  // An error becomes a list of one text, so that a case can state either outcome in the same
  // `want` field.
  if (!endpoints) return {"error: " + endpoints.error().message};
  std::vector<std::string> texts;
  for (const auto& endpoint : *endpoints) texts.push_back(formatEndpoint(endpoint));
  return texts;
}

// Each address goes through listenEndpoints and back through formatEndpoint, so `want` shows the
// port as it was understood: "+80" and "00080" both come back as 80.
TEST(ListenAddress, LiteralsAndTheirPortsReadAsGoReadsThem) {
  struct Case {
    std::string name, address;
    std::vector<std::string> want;
  };
  // A port that reads as a number but lies outside 0 to 65535 is an error that quotes the port
  // alone, even when it has too many digits for a 64-bit integer. A port that is no number is
  // looked up as a service, hence the different message for the unknown one.
  const Case cases[] = {
      {"an IPv4 literal", "127.0.0.1:8080", {"127.0.0.1:8080"}},
      {"an IPv6 literal in brackets", "[::1]:8080", {"[::1]:8080"}},
      {"port 0, any free port", "127.0.0.1:0", {"127.0.0.1:0"}},
      {"a plus sign", "127.0.0.1:+80", {"127.0.0.1:80"}},
      {"an empty port is 0", "127.0.0.1:", {"127.0.0.1:0"}},
      {"an empty port after brackets", "[::1]:", {"[::1]:0"}},
      {"minus zero is 0", "127.0.0.1:-0", {"127.0.0.1:0"}},
      {"leading zeros", "127.0.0.1:00080", {"127.0.0.1:80"}},
      {"the highest port", "127.0.0.1:65535", {"127.0.0.1:65535"}},
      {"one past the highest port", "127.0.0.1:65536", {"error: address 65536: invalid port"}},
      {"a negative port", "127.0.0.1:-1", {"error: address -1: invalid port"}},
      {"a port past any integer",
       "[::1]:99999999999999999999999",
       {"error: address 99999999999999999999999: invalid port"}},
      {"a sign alone is 0", "127.0.0.1:+", {"127.0.0.1:0"}},
      {"no colon", "nonsense", {"error: missing port in address"}},
      {"an IPv6 host without brackets", "::1:8080", {"error: missing port in address"}},
      {"brackets without a port", "[::1]", {"error: missing port in address"}},
      {"an unclosed bracket", "[::1:8080", {"error: missing port in address"}},
      {"an unknown service", "127.0.0.1:no-such-service", {"error: Service not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + c.address + "\"");
    EXPECT_EQ(resolved(c.address), c.want);
  }
}

// A name goes to the resolver, which must not answer with anything but the
// name's loopback addresses; a service name gives its port.
TEST(ListenAddress, NamesAndServicesGoToTheResolver) {
  boost::asio::io_context io;
  auto endpoints = listenEndpoints(io, "localhost:8080");
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message;
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(endpoints->empty());
  // The name may stand for an IPv4 address, an IPv6 one or both, so the test checks every endpoint
  // and leaves their number open.
  for (const auto& endpoint : *endpoints) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << formatEndpoint(endpoint);
    EXPECT_EQ(endpoint.port(), 8080);
  }
  // Asks the system for the service first, so that a missing database is not taken for a failure.
  // The skip comes after the checks on localhost, which have run by then.
  if (::getservbyname("http", "tcp") == nullptr) {
    GTEST_SKIP() << "this system has no services database (/etc/services)";
  }
  EXPECT_EQ(resolved("127.0.0.1:http"), std::vector<std::string>{"127.0.0.1:80"});
}

// The brackets keep the colon before the port apart from the colons of the address, the same form
// that listenEndpoints takes apart.
TEST(ListenAddress, FormatsIPv6InBrackets) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(formatEndpoint({make_address("127.0.0.1"), 43127}), "127.0.0.1:43127");
  EXPECT_EQ(formatEndpoint({make_address("::1"), 43127}), "[::1]:43127");
  EXPECT_EQ(formatEndpoint({make_address("fe80::1"), 1}), "[fe80::1]:1");
}

}  // namespace
}  // namespace ovela
