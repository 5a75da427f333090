/*
 * Decides from a request's headers alone whether it is answered with 403. The Host must name
 * localhost or be an IP literal, and a method other than GET, HEAD or OPTIONS must also come from
 * the same origin. An empty optional lets the request go on.
 */
#include "request_guard.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <string>

namespace ovela {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view text) {
  std::string out{text};
  // tolower is undefined for negative values, which a plain char may hold, hence the cast first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Host and port of an authority, the port defaulted by the scheme.
struct Endpoint {
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpointOf(const urls::authority_view& authority, std::string_view scheme) {
  if (authority.has_userinfo()) return std::nullopt;
  Endpoint endpoint{lower(authority.encoded_host()), std::string{authority.port()}};
  // Makes "localhost" and "localhost:80" compare equal under http.
  if (endpoint.port.empty()) endpoint.port = scheme == "https" ? "443" : "80";
  return endpoint;
}

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool isCrossOrigin(const http::request_header<>& head) {
  if (auto site = head.find("Sec-Fetch-Site"); site != head.end()) {
    if (site->value() != "same-origin" && site->value() != "none") return true;
  }
  auto origin = head.find(http::field::origin);
  // With neither header objecting, a request without Origin counts as same-origin.
  if (origin == head.end()) return false;
  auto originUrl = urls::parse_absolute_uri(origin->value());
  // An Origin of "null" does not parse as an absolute URI, so it ends here as cross-origin; a path
  // of "/" is still accepted.
  if (!originUrl || !originUrl->has_authority() || originUrl->encoded_path().size() > 1)
    return true;
  auto from = endpointOf(originUrl->authority(), lower(originUrl->scheme()));
  auto hostField = head.find(http::field::host);
  if (!from || hostField == head.end()) return true;
  auto hostAuthority = urls::parse_authority(hostField->value());
  if (!hostAuthority) return true;
  auto to = endpointOf(*hostAuthority, "http");
  return !to || *from != *to;
}

}  // namespace

bool isAllowedHost(std::string_view host) {
  auto authority = urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return false;
  switch (authority->host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      return true;
    case urls::host_type::name: {
      const std::string name = lower(authority->encoded_host());
      // ".localhost" alone has 10 characters and is refused; "app.localhost" has 13 and passes.
      return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
    }
    default:
      return false;
  }
}

std::optional<Reply> refuseForeignRequest(const http::request_header<>& head) {
  if (auto host = head.find(http::field::host); host != head.end() && !host->value().empty()) {
    if (!isAllowedHost(host->value()))
      return plainError(http::status::forbidden, "host not allowed");
  }
  if (!isSafeMethod(head.method_string()) && isCrossOrigin(head)) {
    return plainError(http::status::forbidden, "cross-origin request refused");
  }
  return std::nullopt;
}

}  // namespace ovela
