// Whole requests as raw bytes through Beast's request parser, set up as the
// server sets it up (64 KiB head limit, a body kept to its first 1 MiB and
// the rest dropped) and checked as the server checks them (a
// Transfer-Encoding must end with chunked; a chunk line or the trailers may
// not pile up past their limit), and each request that passes through the
// router made by newHandler over a temporary store. Pipelined requests are
// read one after the other, as a kept-alive connection reads them. Nothing
// may crash or hang, every answer is one of the router's statuses, and
// nothing but "/" is answered with the page.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/router.h"
#include "require.h"
#include "server/capped_body.h"
#include "server/http_server.h"
#include "store/local_store.h"
#include "temp_folder.h"

namespace {

using ovela::test::require;

namespace http = boost::beast::http;

constexpr char kPageBytes[] = "<!doctype html><title>page</title>";
// Inputs are at most 16 KiB (scripts/ci-reliability): the chunk framing
// limit is scaled down so that they reach it.
constexpr std::size_t kChunkFramingLimit = 1024;
const std::span<const char> kFakePage{kPageBytes, sizeof kPageBytes - 1};

// A memory file system where there is one: every accepted PUT flushes the
// state file, which is free there.
std::filesystem::path memoryOrTemp() {
  return std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

// The store and router every input goes through, the store in a folder of
// its own.
struct World {
  World() {
    auto made = ovela::newLocalStore(ovela::test::configEnv(root.path()));
    require(made.has_value());
    store = std::move(*made);
    auto handler = ovela::newHandler(
        *store, [] {}, kFakePage);
    require(handler.has_value());
    router.emplace(std::move(*handler));
  }

  ovela::test::TempFolder root{"ovela-fuzz", memoryOrTemp()};
  std::unique_ptr<ovela::localStore> store;
  std::optional<ovela::Router> router;
};

World& world() {
  static World w;
  return w;
}

bool knownStatus(http::status status) {
  switch (status) {
    case http::status::ok:
    case http::status::moved_permanently:
    case http::status::temporary_redirect:
    case http::status::bad_request:
    case http::status::forbidden:
    case http::status::not_found:
    case http::status::method_not_allowed:  // a relay route, wrong method
    case http::status::internal_server_error:
      return true;
    default:
      return false;
  }
}

void check(const ovela::Request& request, const ovela::Outcome& outcome) {
  const auto* reply = std::get_if<ovela::Reply>(&outcome);
  // A relay route takes the exchange over later; it needs the network.
  if (!reply) return;
  require(knownStatus(reply->status));
  const std::string_view body = reply->bodyView();
  if (body.data() == kFakePage.data()) {
    require(reply->status == http::status::ok);
    const std::string_view target = request.head.target();
    auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                       : boost::urls::parse_absolute_uri(target);
    // An origin-form target with bytes browsers leave unescaped is taken
    // too; its path is then the text before the query.
    require((url && (url->path().empty() || url->path() == "/")) ||
            (!url && target.substr(0, target.find('?')) == "/"));
  }
  if (reply->status == http::status::temporary_redirect) {
    const auto location = reply->fields.find(http::field::location);
    require(location != reply->fields.end() && location->value().starts_with('/'));
    const std::string_view locationPath = location->value().substr(0, location->value().find('?'));
    require(locationPath.find("//") == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view rest{reinterpret_cast<const char*>(data), size};
  // Each round consumes at least one byte or stops, so this ends.
  for (int requests = 0; requests < 16 && !rest.empty(); ++requests) {
    ovela::RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(ovela::kMaxHeadBytes));
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::beast::error_code ec;
    // The bytes arrive in slices of varying size, as reads from a socket.
    std::size_t used = 0, arrived = 0;
    bool wantMore = true, headChecked = false, refused = false;
    while (!parser.is_done()) {
      if (wantMore) {
        if (arrived == rest.size()) {
          parser.put_eof(ec);
          break;
        }
        arrived = std::min(rest.size(), arrived + 1 + (arrived * 7) % 509);
      }
      const std::size_t took =
          parser.put(boost::asio::buffer(rest.data() + used, arrived - used), ec);
      used += took;
      wantMore = ec == http::error::need_more || took == 0 || used == arrived;
      if (ec == http::error::need_more) {
        ec = {};
        refused = ovela::chunkFramingOverflows(parser, arrived - used, kChunkFramingLimit);
      }
      if (!refused && !headChecked && parser.is_header_done()) {
        headChecked = true;
        refused = ovela::transferCodingFault(parser).has_value();
      }
      if (ec || refused) break;
    }
    // A refusal closes the connection: nothing after it is read.
    if (ec || refused || !parser.is_done() || used == 0) break;
    auto message = parser.release();
    require(message.body().data.size() <= ovela::kMaxRequestBodyBytes);
    const bool keepAlive = message.keep_alive();
    ovela::Request request{std::move(message.base()), std::move(message.body().data),
                           message.body().cut};
    check(request, w.router->route(request));
    if (!keepAlive) break;
    rest.remove_prefix(used);
  }
  return 0;
}
