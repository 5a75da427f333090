#include "app/router.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <mutex>

#include "app/autostart_route.h"
#include "app/origins.h"
#include "base/json_reader.h"
#include "base/log_line.h"
#include "history/break_history.h"
#include "history/outcome_report.h"
#include "pages/event_hub.h"
#include "pages/presence_report.h"
#include "platform/platform.h"
#include "relay/relay.h"
#include "reminders/kept_moments.h"
#include "reminders/reminder_document.h"
#include "reminders/reminder_service.h"
#include "server/canonical_path.h"
#include "server/request_guard.h"

namespace ovela {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A document the state route saved is one that load reads back.
static_assert(kMaxStateBytes >= kMaxRequestBodyBytes);

Reply readState(localStore& store) {
  auto document = store.load();
  if (!document) return plainError(http::status::internal_server_error, document.error().message);
  return jsonReply(std::move(*document));
}

// The info record is fixed for the life of the process.
Reply info() {
  static const std::string kInfo = infoRecord();
  return jsonReply(StaticBody{{kInfo.data(), kInfo.size()}, -1, {}});
}

Reply writeState(localStore& store, const Request& request) {
  // Its first MiB alone may be a valid document, but not the one sent.
  if (request.bodyCut) {
    return plainError(
        http::status::bad_request,
        "state payload longer than " + std::to_string(kMaxRequestBodyBytes) + " bytes");
  }
  if (auto saved = store.save(request.body); !saved) {
    return plainError(http::status::bad_request, saved.error().message);
  }
  return okReply();
}

Reply quit(const std::function<void()>& trigger) {
  Reply reply = okReply();
  if (trigger) reply.afterSent = DelayedCall{kQuitDelay, trigger};
  return reply;
}

Outcome openEvents(EventHub& hub, const Request& request) {
  http::request_header<> asWrite = request.head;
  asWrite.method(http::verb::post);
  if (auto refusal = refuseForeignRequest(asWrite)) return std::move(*refusal);
  return hub.connect(request);
}

Reply writePresence(EventHub& hub, const Request& request) {
  auto report = parsePresenceReport(request.body);
  if (!report) return plainError(http::status::bad_request, report.error().message);
  if (!hub.presence(report->stream, report->front)) {
    return plainError(http::status::bad_request, "stream: no such event stream");
  }
  return okReply();
}

// POST "/api/live" {"stream":"s7"}: that page becomes the live one.
Reply writeLive(EventHub& hub, const Request& request) {
  auto stream = parseLiveRequest(request.body);
  if (!stream) return plainError(http::status::bad_request, stream.error().message);
  if (!hub.makeLive(*stream)) {
    return plainError(http::status::bad_request, "stream: no such event stream");
  }
  return okReply();
}

// One document at a time, so the kept file and the service end with the
// same one.
struct KeptWriter {
  std::string folder;
  std::mutex mutex;
};

Reply writeReminders(ReminderService& service, KeptWriter& kept, const Request& request) {
  auto document = parseReminderDocument(request.body, service.now());
  if (!document) return plainError(http::status::bad_request, document.error().message);
  std::lock_guard lock{kept.mutex};
  if (!kept.folder.empty()) {
    // The reminders work on without it; only a later start lacks them.
    if (auto saved = keepMoments(kept.folder, request.body); !saved) {
      logDiagnostic("reminders: keeping the moments: " + saved.error().message);
    }
  }
  service.replace(std::move(*document));
  return okReply();
}

// POST "/api/history": an outcome the page handled itself.
Reply writeHistory(BreakHistory& history, const Request& request) {
  auto report = parseOutcomeReport(request.body, history.now());
  if (!report) return plainError(http::status::bad_request, report.error().message);
  if (auto recorded = history.outcome(report->kind, report->outcome, report->at, HistoryVia::page);
      !recorded) {
    return plainError(http::status::service_unavailable, "history: " + recorded.error().message);
  }
  return okReply();
}

// GET "/api/history?days=N".
Reply readHistory(const BreakHistory& history, const Request& request) {
  const std::string_view target = request.head.target();
  auto parsed =
      target.starts_with('/') ? urls::parse_origin_form(target) : urls::parse_absolute_uri(target);
  constexpr std::string_view kDays = "days: must be a whole number from 1 to 366";
  if (!parsed) return plainError(http::status::bad_request, kDays);
  const auto params = parsed->params();
  const auto found = params.find("days");
  if (found == params.end() || !(*found).has_value) {
    return plainError(http::status::bad_request, kDays);
  }
  const std::string value = (*found).value;
  if (value.empty() || value.size() > 3 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return plainError(http::status::bad_request, kDays);
  }
  const int days = std::stoi(value);
  if (days < 1 || days > kHistoryDays) return plainError(http::status::bad_request, kDays);
  return jsonReply(history.days(days));
}

std::string withQuery(std::string location, std::string_view query) {
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  return location;
}

Reply redirect(http::status status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.fields.set(http::field::location, location);
  if (status == http::status::temporary_redirect) {
    reply.fields.set(http::field::content_type, "text/html; charset=utf-8");
    reply.body = "<a href=\"" + location + "\">Temporary Redirect</a>.\n\n";
  } else {
    reply.fields.set(http::field::content_type, "text/html; charset=utf-8");
    reply.body = std::string{"<a href=\"./\">Moved Permanently</a>.\n\n"};
  }
  return reply;
}

// The page handler: the web root holds only the page, at "/".
Reply servePage(const StaticContent& page, std::string_view path, std::string_view query) {
  if (path.ends_with("/index.html")) {
    return redirect(http::status::moved_permanently, withQuery("./", query));
  }
  if (path != "/") return plainError(http::status::not_found, kNotFound);
  Reply reply;
  reply.fields.set(http::field::content_type, kHtml);
  reply.body = page.body();
  return reply;
}

// The page with the head of its usual reply: HTTP/1.1, kept alive. Its file
// is made in the state folder, which is the user's own.
std::shared_ptr<const StaticContent> pageContent(std::span<const char> page,
                                                 const localStore& store) {
  Reply usual;
  usual.fields.set(http::field::content_type, kHtml);
  std::string head;
  formatHead(head, 11, usual, page.size(), true);
  return std::make_shared<const StaticContent>(
      page, std::move(head), std::filesystem::path{store.statePath()}.parent_path().string());
}

// Whether canonicalPath would leave `path` as it is: it starts with a slash
// and has no empty segment but a last one, and no "." or ".." segment.
bool isCanonical(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}

// `text` with every byte that `keep` refuses written as %XX.
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Percent-encodes what may not stand in a Location path as it is.
std::string encodePath(std::string_view path) {
  return percentEncode(path, [](unsigned char byte) {
    return std::isalnum(byte) || std::string_view{"/-._~!$&'()*+,;=:@"}.find(
                                     static_cast<char>(byte)) != std::string_view::npos;
  });
}

// Browsers send some bytes of a target as they are that a URL may not hold
// unescaped (the WHATWG query set leaves "|", "{", "}", "^" and "`"), and
// HTTP servers take them; escaped here, they parse and decode back to the
// same path. Control bytes and spaces never reach this: the request line's
// parser refuses them.
std::string escapeLooseBytes(std::string_view target) {
  return percentEncode(target, [](unsigned char byte) {
    return byte < 0x80 &&
           std::string_view{"\"<>\\^`{|}#"}.find(static_cast<char>(byte)) == std::string_view::npos;
  });
}

}  // namespace

Result<Router> newHandler(localStore& store, std::function<void()> trigger,
                          std::span<const char> page) {
  Router router;
  router.methodRoutes_ = {
      {"GET", "/api/local-state", [&store](const Request&) -> Outcome { return readState(store); }},
      {"PUT", "/api/local-state",
       [&store](const Request& request) -> Outcome { return writeState(store, request); }},
      {"POST", "/api/quit", [trigger](const Request&) -> Outcome { return quit(trigger); }},
      {"GET", "/api/info", [](const Request&) -> Outcome { return info(); }},
      {"GET", "/api/autostart", [](const Request&) -> Outcome { return autostartState(); }},
      {"PUT", "/api/autostart", [](const Request& r) -> Outcome { return changeAutostart(r); }},
  };
  struct RelayRoute {
    std::string_view method, path, targetPath;
  };
  static constexpr RelayRoute kRelays[] = {
      {"POST", "/api/newsletter/subscribe", "/api/newsletter/subscribe"},
      {"POST", "/api/newsletter/unsubscribe-request", "/api/newsletter/unsubscribe-request"},
      {"GET", "/api/ovela-news", "/ovela/news.json"},
  };
  for (const auto& relay : kRelays) {
    router.anyMethodRoutes_.push_back(
        {std::string{relay.path},
         proxyNorvex(std::string{relay.method},
                     std::string{kServiceOrigin} + std::string{relay.targetPath})});
  }
  if (page.empty())
    return std::unexpected(Error{"open web: the embedded page is missing", nullptr});
  router.page_ = pageContent(page, store);
  return router;
}

Result<Router> newHandler(localStore& store, std::function<void()> trigger,
                          std::span<const char> page, ReminderRoutes reminders) {
  auto router = newHandler(store, std::move(trigger), page);
  if (!router) return router;
  EventHub& hub = reminders.hub;
  ReminderService& service = reminders.service;
  auto kept = std::make_shared<KeptWriter>();
  kept->folder = std::move(reminders.keptFolder);
  BreakHistory* history = reminders.history;
  const std::string off = "history off: " + reminders.historyOff;
  router->methodRoutes_.insert(
      router->methodRoutes_.end(),
      {
          {"GET", "/api/events",
           [&hub](const Request& request) -> Outcome { return openEvents(hub, request); }},
          {"POST", "/api/presence",
           [&hub](const Request& request) -> Outcome { return writePresence(hub, request); }},
          {"POST", "/api/live",
           [&hub](const Request& request) -> Outcome { return writeLive(hub, request); }},
          {"PUT", "/api/reminders",
           [&service, kept](const Request& request) -> Outcome {
             return writeReminders(service, *kept, request);
           }},
          {"GET", "/api/reminders",
           [&service](const Request&) -> Outcome { return jsonReply(service.held()); }},
          {"POST", "/api/history",
           [history, off](const Request& request) -> Outcome {
             if (!history) return plainError(http::status::service_unavailable, off);
             return writeHistory(*history, request);
           }},
          {"GET", "/api/history",
           [history, off](const Request& request) -> Outcome {
             if (!history) return plainError(http::status::service_unavailable, off);
             return readHistory(*history, request);
           }},
      });
  return router;
}

Outcome Router::route(const Request& request) const {
  if (auto refusal = refuseForeignRequest(request.head)) return std::move(*refusal);
  const std::string_view target = request.head.target();
  if (target == "*" && request.head.method_string() == "OPTIONS") {
    Reply reply;
    return reply;
  }
  // Absolute-form targets ("http://host/path") are routed by their path.
  const auto parse = [](std::string_view text) {
    return text.starts_with("/") ? urls::parse_origin_form(text) : urls::parse_absolute_uri(text);
  };
  auto parsed = parse(target);
  std::string escaped;
  // Only origin-form: an absolute-form target names its host, which the
  // guard has checked as parsed strictly; browsers never send one to us.
  if (!parsed && target.starts_with("/")) {
    escaped = escapeLooseBytes(target);
    parsed = parse(escaped);
  }
  if (!parsed) return plainError(http::status::bad_request, "malformed request target");
  // The path decoded; without a percent sign it is the text as it stands.
  const std::string_view encoded = parsed->encoded_path();
  std::string decoded;
  if (encoded.find('%') != std::string_view::npos) decoded = parsed->path();
  std::string_view path = decoded.empty() ? encoded : std::string_view{decoded};
  if (path.empty()) path = "/";
  const std::string_view query = parsed->encoded_query();
  if (!isCanonical(path)) {
    if (auto canonical = canonicalPath(path); canonical != path) {
      return redirect(http::status::temporary_redirect, withQuery(encodePath(canonical), query));
    }
  }
  return dispatch(request, path, query);
}

Outcome Router::dispatch(const Request& request, std::string_view path,
                         std::string_view query) const {
  std::string_view method = request.head.method_string();
  if (method == "HEAD") method = "GET";
  for (const auto& route : methodRoutes_) {
    if (route.path == path && route.method == method) return route.handler(request);
  }
  for (const auto& route : anyMethodRoutes_) {
    if (route.path == path) return route.handler(request);
  }
  return servePage(*page_, path, query);
}

}  // namespace ovela
