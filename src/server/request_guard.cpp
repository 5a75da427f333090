#include "server/request_guard.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <string>

namespace ovela {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view text) {
  std::string out{text};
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
  if (endpoint.port.empty()) endpoint.port = scheme == "https" ? "443" : "80";
  return endpoint;
}

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The host a request is for: the authority of an absolute-form target,
// which takes the place of Host, else the Host field; empty when neither.
std::string_view requestHost(const http::request_header<>& head) {
  const std::string_view target = head.target();
  if (!target.starts_with('/') && target != "*") {
    if (auto url = urls::parse_absolute_uri(target); url && url->has_authority()) {
      return url->encoded_authority();
    }
  }
  auto host = head.find(http::field::host);
  return host == head.end() ? std::string_view{} : std::string_view{host->value()};
}

bool isCrossOrigin(const http::request_header<>& head, std::string_view host) {
  // More than one of a field is nothing a browser sends; trust none of them.
  if (head.count("Sec-Fetch-Site") > 1 || head.count(http::field::origin) > 1) return true;
  if (auto site = head.find("Sec-Fetch-Site"); site != head.end()) {
    if (site->value() != "same-origin" && site->value() != "none") return true;
  }
  auto origin = head.find(http::field::origin);
  if (origin == head.end()) return false;
  auto originUrl = urls::parse_absolute_uri(origin->value());
  if (!originUrl || !originUrl->has_authority() || originUrl->encoded_path().size() > 1)
    return true;
  auto from = endpointOf(originUrl->authority(), lower(originUrl->scheme()));
  auto hostAuthority = urls::parse_authority(host);
  if (!from || host.empty() || !hostAuthority) return true;
  auto to = endpointOf(*hostAuthority, "http");
  return !to || *from != *to;
}

// The page itself may be linked or embedded as any document may; every other
// target is the API (or a redirect into it).
bool isPageTarget(std::string_view target) {
  return target == "/" || target.starts_with("/?") || target.starts_with("/#");
}

// Fetch Metadata's resource isolation: a browser marks what another site
// asks for; only a top-level navigation (a link followed) may reach the API
// from there, so an <img> or a fetch on another site cannot make the host
// read the state or call the maker's service.
bool isForeignSubresource(const http::request_header<>& head) {
  if (head.count("Sec-Fetch-Site") > 1 || head.count("Sec-Fetch-Mode") > 1) return true;
  auto site = head.find("Sec-Fetch-Site");
  if (site == head.end() || site->value() == "same-origin" || site->value() == "none") return false;
  auto mode = head.find("Sec-Fetch-Mode");
  const bool navigation = mode != head.end() && mode->value() == "navigate";
  return !(navigation && isSafeMethod(head.method_string()));
}

}  // namespace

bool isAllowedHost(std::string_view host) {
  auto authority = urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return false;
  // Only what browsers hold to be loopback: they send Fetch Metadata there
  // and keep it apart from other sites. 0.0.0.0, [::] and IPv4-mapped
  // addresses also reach a loopback listener on Linux, but a browser treats
  // them as any other host, so a page could reach the API through them.
  switch (authority->host_type()) {
    case urls::host_type::ipv4:
      return authority->host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return authority->host_ipv6_address().is_loopback();
    case urls::host_type::name: {
      const std::string name = lower(authority->encoded_host());
      return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
    }
    default:
      return false;
  }
}

std::optional<Reply> refuseForeignRequest(const http::request_header<>& head) {
  if (head.count(http::field::host) > 1) {
    return plainError(http::status::bad_request, "bad request: more than one Host field");
  }
  const std::string_view host = requestHost(head);
  if (!host.empty() && !isAllowedHost(host)) {
    return plainError(http::status::forbidden, "host not allowed");
  }
  if (!isSafeMethod(head.method_string()) && isCrossOrigin(head, host)) {
    return plainError(http::status::forbidden, "cross-origin request refused");
  }
  if (!isPageTarget(head.target()) && isForeignSubresource(head)) {
    return plainError(http::status::forbidden, "cross-origin request refused");
  }
  return std::nullopt;
}

}  // namespace ovela
