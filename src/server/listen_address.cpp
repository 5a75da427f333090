/*
 * Turns the text of a listen address into endpoints to bind, and an endpoint back into text. The
 * address is split first, then its port is read as a number or left as a service name, and only
 * then is the host looked at. An IP literal with a numeric port is answered directly; everything
 * else goes through a resolver call that blocks its caller. Bad input comes back as an Error
 * value.
 */
#include "server/listen_address.h"

#include <algorithm>
#include <optional>

namespace ovela {

namespace {

using tcp = boost::asio::ip::tcp;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" split at its last colon, the brackets taken off the host.
std::optional<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort split{std::string{address.substr(0, colon)}, std::string{address.substr(colon + 1)}};
  if (split.host.starts_with('[')) {
    if (!split.host.ends_with(']')) return std::nullopt;
    // Both brackets are known to be there, so the host has at least two characters and the length
    // cannot wrap: "[::1]" gives "::1", "[]" gives an empty host.
    split.host = split.host.substr(1, split.host.size() - 2);
  } else if (split.host.find(':') != std::string::npos) {
    // "::1:8080" would split into "::1" and "8080", but without brackets the last colon could as
    // well belong to the address.
    return std::nullopt;
  }
  return split;
}

// Decimal digits with an optional sign are a number, which must lie in
// 0..65535; anything else is a service name for the resolver (nullopt).
Result<std::optional<unsigned>> parsePort(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // all_of holds for an empty range, so "" and a lone sign count as numbers and come out as 0.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::optional<unsigned>{};
  }
  unsigned long long value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping at the first value above 65535 keeps a long run of digits from overflowing;
    // "65536999" stops at 65536.
    if (value > 0xFFFF) break;
  }
  if ((negative && value != 0) || value > 0xFFFF) {
    return std::unexpected(Error{"address " + std::string{text} + ": invalid port", nullptr});
  }
  return std::optional<unsigned>{static_cast<unsigned>(value)};
}

}  // namespace

Result<std::vector<tcp::endpoint>> listenEndpoints(boost::asio::io_context& io,
                                                   std::string_view address) {
  const auto split = splitHostPort(address);
  if (!split) return std::unexpected(Error{"missing port in address", nullptr});
  const auto& [host, port] = *split;
  auto number = parsePort(port);
  if (!number) return std::unexpected(number.error());
  boost::system::error_code ec;
  // The outer Result has been checked; this tests the optional inside it, which is empty for a
  // service name.
  if (*number) {
    const auto literal = boost::asio::ip::make_address(host, ec);
    if (!ec) return std::vector{tcp::endpoint{literal, static_cast<std::uint16_t>(**number)}};
  }
  tcp::resolver resolver{io};
  // The number is printed afresh, so "+80" reaches the resolver as "80".
  const std::string service = *number ? std::to_string(**number) : port;
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  if (*number) flags |= tcp::resolver::numeric_service;
  auto results = resolver.resolve(host, service, flags, ec);
  if (ec) return std::unexpected(Error{ec.message(), nullptr});
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace ovela
