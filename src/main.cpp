// The host's entry: reads the command line, makes the state store, catches
// the interrupt and termination signals, makes the reminders (the event
// hub, the notifier and the reminder service, on the first context), opens
// the history of breaks, builds
// the router, binds the listener, logs the page URL, opens the browser and
// serves until shut down.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/history_wiring.h"
#include "app/page.h"
#include "app/presence_wiring.h"
#include "app/quiet_wiring.h"
#include "app/router.h"
#include "app/shutdown.h"
#include "base/log_line.h"
#include "desktop/browser.h"
#include "desktop/notices.h"
#include "history/break_history.h"
#include "instance/instance_lock.h"
#include "pages/event_hub.h"
#include "pages/page_events.h"
#include "platform/platform.h"
#include "presence/presence_monitor.h"
#include "presence/x11_display.h"
#include "reminders/kept_moments.h"
#include "reminders/notifications.h"
#include "reminders/reminder_document.h"
#include "reminders/reminder_service.h"
#include "server/http_server.h"
#include "store/local_store.h"

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds{3};
constexpr auto kBrowserDelay = std::chrono::milliseconds{150};
// How long the end waits for the X11 displays' threads.
constexpr auto kDisplaysEndLimit = std::chrono::milliseconds{200};

int fatal(const ovela::Error& error) {
  std::string line = "ovela-desktop: " + error.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// Each server thread runs a context of its own, and each connection stays on
// one of them; an idle context sleeps without wake-ups, so a thread per core
// costs nothing at rest. Four are plenty for the one browser the host serves.
unsigned serverThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// The page's last moments, which an earlier host kept: a host started at
// login reminds from them before any page connects, and the page that
// connects takes them over.
void resumeKeptMoments(ovela::ReminderService& reminders, const std::string& folder) {
  auto kept = ovela::readKeptMoments(folder);
  if (!kept) return ovela::logDiagnostic("reminders: " + kept.error().message);
  if (!*kept) return;
  auto document = ovela::parseReminderDocument((*kept)->document, (*kept)->keptAt);
  if (!document) {
    return ovela::logDiagnostic("reminders: kept moments: " + document.error().message);
  }
  reminders.replace(ovela::resumeAtStart(std::move(*document), reminders.now()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  auto options = ovela::parseCommandLine(args);
  if (!options) {
    std::fwrite(options.error().text.data(), 1, options.error().text.size(), stderr);
    return options.error().status;
  }

  auto store = ovela::newLocalStore();
  if (!store) return fatal(store.error());

  // One host per state folder (instance_lock.h): without an explicit listen
  // address this launch hands over to the folder's running host, or becomes
  // it, on the port it had last time when that one is free. The claim holds
  // the lock and the port until the process ends.
  const std::string folder = std::filesystem::path{(*store)->statePath()}.parent_path().string();
  std::optional<ovela::InstanceClaim> instance;
  if (!options->listenGiven) {
    instance = ovela::claimInstance(folder);
    if (const auto& running = instance->runningUrl()) {
      ovela::logInfo("Ovela Desktop already running", {{"url", *running}, {"os", ovela::osName()}});
      if (!options->noOpen) ovela::openBrowser(*running);
      return 0;
    }
    if (const auto& problem = instance->problem()) ovela::logDiagnostic(problem->message);
    options->listen = instance->reserveListenAddress();
    if (auto published = instance->publish(); !published) {
      ovela::logDiagnostic("instance record: " + published.error().message);
    }
  }

  ovela::ShutdownRequest request;
  ovela::SignalWatch signals{request};
  auto trigger = [&request, &signals] {
    request.raise();
    signals.stop();
  };

  // One single-threaded context per server thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> pool;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<WorkGuard> guards;
  const unsigned threads = serverThreads();
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    pool.push_back(contexts.back().get());
    guards.push_back(boost::asio::make_work_guard(*contexts.back()));
  }

  // The reminders live on the first context, as the listener does.
  ovela::EventHub hub;
  // The desktop's notification service, connected once the start-up line
  // is out (below), so that its "off" line follows the page's address.
  std::unique_ptr<ovela::Notifications> notifier;
  // Set once the listener is bound, before any context runs.
  std::string url;
  // A click on a notice opens the page even when the host was started
  // without opening it, and the page opens the reminder ("?open=eye").
  ovela::reapChildrenAutomatically();
  ovela::PageEvents pageEvents{hub};
  ovela::ReminderService reminders{
      *pool.front(), pageEvents, nullptr, [&url](std::string_view kind) {
        return ovela::openBrowser(kind.empty() ? url : url + "?open=" + std::string{kind});
      }};
  resumeKeptMoments(reminders, folder);

  // The host works on without it: the history routes then say why.
  std::unique_ptr<ovela::BreakHistory> history;
  std::unique_ptr<ovela::HistoryHooks> historyHooks;
  std::string historyOff;
  if (auto opened = ovela::BreakHistory::open(folder)) {
    history = std::move(*opened);
    historyHooks = std::make_unique<ovela::HistoryHooks>(*history);
    reminders.useHistory(historyHooks.get());
  } else {
    historyOff = opened.error().message;
  }

  auto router =
      ovela::newHandler(**store, trigger, ovela::kPage,
                        ovela::ReminderRoutes{hub, reminders, folder, history.get(), historyOff});
  if (!router) return fatal(router.error());

  auto server = ovela::HttpServer::bind(
      pool, options->listen, [router = std::move(*router)](const ovela::Request& incoming) {
        return router.route(incoming);
      });
  if (!server) return fatal(server.error());

  url = "http://" + (*server)->localAddress() + "/";
  ovela::logInfo("Ovela Desktop running", {{"url", url}, {"os", ovela::osName()}});
  if (!history) ovela::logDiagnostic("history off: " + historyOff);
  if (history && !history->skipped().empty()) {
    ovela::logDiagnostic("history: " + history->skipped());
  }
  // Before any context runs, so the notifier is the reminders' from their
  // first moment; it waits for nothing, and its notices wait for the
  // service.
  notifier = ovela::desktopNotifications(*pool.front());
  reminders.useNotifier(notifier.get());
  auto presence = ovela::watchPresence(*pool.front(), pageEvents, reminders, historyHooks.get());
  auto quiet = ovela::watchQuiet(*pool.front(), pageEvents, reminders);

  std::thread watcher{[&] {
    request.wait();
    // The event streams would hold their connections open: they end first,
    // within the same limit.
    hub.closeAll();
    (*server)->shutdown(kShutdownLimit);
    for (auto* context : pool) context->stop();
  }};
  std::thread opener;
  if (!options->noOpen) {
    opener = std::thread{[url] {
      std::this_thread::sleep_for(kBrowserDelay);
      ovela::openBrowser(url);
    }};
  }

  (*server)->start();
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < pool.size(); ++i)
    workers.emplace_back([context = pool[i]] { context->run(); });
  pool.front()->run();
  for (auto& worker : workers) worker.join();

  watcher.join();
  trigger();
  if (opener.joinable()) opener.join();
  // Their X11 displays close on threads of their own, which end before the
  // process does, unless a server does not answer.
  quiet.reset();
  presence.reset();
  ovela::X11Display::awaitThreads(kDisplaysEndLimit);
  if (history) {
    if (auto stopped = history->stop(); !stopped) {
      ovela::logDiagnostic("history: " + stopped.error().message);
    }
  }
  return 0;
}
