// The address the host listens on, as its command line gives it: "host:port",
// an IPv6 host in brackets ("[::1]:8080"), read the way Go's net package reads
// it, so that the host's choices and messages are those of the Go host: the
// port is a number with an optional sign ("+80" is 80, "" is 0, 0 any free
// port) or a service name, and the host an IP literal or a name.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovela {

// The endpoints `address` names: an IP literal with a numeric port as it
// stands; a name or a service through the resolver, as an address to listen
// on and only of the families configured here. Errors: "missing port in
// address" (no colon, or an unbracketed host with a colon in it), "address
// 65536: invalid port" (a number outside 0..65535), or the resolver's.
Result<std::vector<boost::asio::ip::tcp::endpoint>> listenEndpoints(boost::asio::io_context& io,
                                                                    std::string_view address);

// "127.0.0.1:43127" or "[::1]:43127".
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ovela
