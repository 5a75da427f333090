// The router: every request of the host goes through route(), a plain
// function of the request, in this order:
//   1. requests from other sites are refused (request_guard.h);
//   2. a path not in canonical form is redirected (307) to its canonical form;
//   3. routes with a method: GET and PUT "/api/local-state", POST "/api/quit",
//      GET "/api/info" (a GET route also takes HEAD), and with the reminders
//      GET "/api/events", POST "/api/presence", POST "/api/live" (which
//      page is the live one, event_hub.h), PUT "/api/reminders" (kept in
//      the state folder too, kept_moments.h) and GET "/api/reminders" (the
//      moments held, for a page that takes the schedule over), and with
//      the history of breaks POST "/api/history" (an outcome the page
//      handled) and GET "/api/history?days=N" (the last N days, 1 to 366);
//   4. routes without a method, the relay routes (which refuse wrong methods
//      themselves with 405);
//   5. the page handler, which serves the embedded page at "/" and answers
//      404 for everything else, so the router itself never answers 405.
// Built once by newHandler and unchanged afterwards; route() may be called
// from any number of threads at once.
// The event stream is refused to other sites as writes are: a page of
// another site holding one open would count as the user's page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/http_types.h"
#include "store/local_store.h"

namespace ovela {

class BreakHistory;
class EventHub;
class ReminderService;

// What the reminders' routes serve; all must outlive the router. Each
// moments document taken is kept in `keptFolder` too, unless it is empty.
// Without a `history` the history routes answer 503 with `historyOff`, the
// reason none is kept.
struct ReminderRoutes {
  EventHub& hub;
  ReminderService& service;
  std::string keptFolder;
  BreakHistory* history = nullptr;
  std::string historyOff = "not kept";
};

class Router {
 public:
  Outcome route(const Request& request) const;

 private:
  friend Result<Router> newHandler(localStore& store, std::function<void()> trigger,
                                   std::span<const char> page);
  friend Result<Router> newHandler(localStore& store, std::function<void()> trigger,
                                   std::span<const char> page, ReminderRoutes reminders);
  struct MethodRoute {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct AnyMethodRoute {
    std::string path;
    Handler handler;
  };
  Outcome dispatch(const Request& request, std::string_view path, std::string_view query) const;

  std::vector<MethodRoute> methodRoutes_;
  std::vector<AnyMethodRoute> anyMethodRoutes_;
  // The page, shared by the router's copies.
  std::shared_ptr<const StaticContent> page_;
};

// `trigger` starts the host's shutdown (it may be empty: quit then only
// answers); `page` is the embedded page, which must outlive the router.
Result<Router> newHandler(localStore& store, std::function<void()> trigger,
                          std::span<const char> page);
// The same with the reminders' routes.
Result<Router> newHandler(localStore& store, std::function<void()> trigger,
                          std::span<const char> page, ReminderRoutes reminders);

// The quit route's delay between its reply and the shutdown trigger.
inline constexpr std::chrono::milliseconds kQuitDelay{100};

}  // namespace ovela
