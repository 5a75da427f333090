/*
 * Opens the given sources, keeps one entry for each and folds the open ones into a single
 * QuietState. Source events arrive by index in opened(), changed() and lost(), which update the
 * entry; tell() then recomputes the state and reports it only if it differs. A countdown of
 * unanswered sources leads to settle(), which logs the outcome and runs ready.
 */
#include "quiet/quiet_monitor.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "base/log_line.h"

namespace ovela {

std::vector<QuietOpener> desktopQuietSources() {
  auto sources = busQuietSources();
  for (auto& opener : screenQuietSources()) sources.push_back(std::move(opener));
  return sources;
}

struct QuietMonitor::State {
  struct Entry {
    std::shared_ptr<QuietSource> source;
    bool settled = false;
    bool open = false;  // opened, and not lost since
    bool quiet = false;
    std::string name;
    std::string why;  // why it declined
  };

  State(boost::asio::io_context& context, QuietMonitorEvents evs)
      : io{context}, events{std::move(evs)} {}

  void start(std::vector<QuietOpener> openers) {
    // Sized first: a source's events find their entry by its index.
    entries.resize(openers.size());
    // Set in full before the first opener runs, so the count cannot reach zero while sources
    // remain to be opened.
    unsettled = openers.size();
    for (std::size_t i = 0; i < openers.size(); ++i) {
      // An opener must return before its source tells anything: opened() reads the name through
      // this pointer, which is assigned only on return.
      entries[i].source = openers[i](io, QuietEvents{
                                             .opened = [this, i](Status s) { opened(i, s); },
                                             .changed = [this, i](bool q) { changed(i, q); },
                                             .lost = [this, i](const Error& e) { lost(i, e); },
                                         });
    }
    // With no source, no answer would bring the count to zero, so ready runs here, inside start().
    if (openers.empty()) settle();
  }

  void opened(std::size_t index, const Status& status) {
    Entry& entry = entries[index];
    // A second answer would take the unsigned count down twice and could wrap it past zero.
    if (entry.settled) return;
    entry.settled = true;
    // Copied because release() empties the source pointer, while settle() and lost() still need
    // the name.
    entry.name = entry.source->name();
    if (status) {
      entry.open = true;
      tell();
    } else {
      entry.why = status.error().message;
      release(index);
    }
    if (--unsettled == 0) settle();
  }

  void changed(std::size_t index, bool quiet) {
    Entry& entry = entries[index];
    if (!entry.open) return;
    entry.quiet = quiet;
    tell();
  }

  void lost(std::size_t index, const Error& why) {
    Entry& entry = entries[index];
    if (!entry.open) return;
    logInfo("do not disturb: source lost",
            {{"source", entry.name}, {"why", jsonString(why.message)}});
    // Cleared before tell(): combined() skips entries that are not open, and so never reads the
    // source pointer that release() has emptied.
    entry.open = false;
    entry.quiet = false;
    release(index);
    tell();
  }

  // A source that has ended is freed from the loop: it may be telling its
  // end from inside one of its own callbacks.
  void release(std::size_t index) {
    boost::asio::post(io, [source = std::move(entries[index].source)] {});
  }

  // Once every source has answered: the one line that says what is used.
  void settle() {
    std::vector<std::string> used;
    std::string names;
    // Sources that declined for one reason (no session bus) are named
    // together: "gnome, kde: why".
    std::vector<std::pair<std::string, std::string>> reasons;
    for (const auto& entry : entries) {
      // A source that opened and was lost before the others answered has no reason and is not
      // open, so it appears in neither list.
      if (!entry.why.empty()) {
        auto same =
            std::ranges::find(reasons, entry.why, &std::pair<std::string, std::string>::second);
        if (same == reasons.end()) {
          reasons.emplace_back(entry.name, entry.why);
        } else {
          same->first += ", " + entry.name;
        }
      }
      if (!entry.open) continue;
      used.emplace_back(entry.name);
      names += (names.empty() ? "" : ",") + used.back();
    }
    // Groups are joined by semicolons: "a" and "b" declining for x, and "c" for y, give "a, b: x;
    // c: y".
    std::string declined;
    for (const auto& [who, why] : reasons)
      declined += (declined.empty() ? "" : "; ") + who + ": " + why;
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    if (!used.empty()) attributes.emplace_back("sources", names);
    // Declared outside the condition because the attributes are views: the text must live until
    // logInfo() has run.
    const std::string why = jsonString(declined);
    if (!declined.empty()) attributes.emplace_back("declined", why);
    logInfo(used.empty() ? "do not disturb: no source" : "do not disturb watched", attributes);
    if (events.ready) events.ready(used);
  }

  QuietState combined() const {
    QuietState next;
    for (const auto& entry : entries) {
      if (!entry.open) continue;
      next.watched = true;
      if (!entry.quiet) continue;
      // The first quiet source sets the reason whatever the default holds, since the default is
      // already the strongest. With call (2) then dnd (0), 0 < 2 replaces it; a later fullscreen
      // (1) changes nothing.
      const QuietReason reason = entry.source->reason();
      // The enumeration runs from the strongest.
      if (!next.on || reason < next.reason) next.reason = reason;
      next.on = true;
    }
    return next;
  }

  void tell() {
    const QuietState next = combined();
    if (next == now) return;
    // Stored before the callback, so state() called from inside it gives the new value.
    now = next;
    if (events.changed) events.changed(now);
  }

  boost::asio::io_context& io;
  QuietMonitorEvents events;
  std::vector<Entry> entries;
  std::size_t unsettled = 0;
  QuietState now;
};

std::unique_ptr<QuietMonitor> QuietMonitor::start(boost::asio::io_context& io,
                                                  std::vector<QuietOpener> sources,
                                                  QuietMonitorEvents events) {
  auto state = std::make_unique<State>(io, std::move(events));
  // The State stays at the same heap address when its pointer moves into the monitor, so this
  // reference and the `this` held by the source callbacks remain valid.
  State& started = *state;
  std::unique_ptr<QuietMonitor> monitor{new QuietMonitor{std::move(state)}};
  started.start(std::move(sources));
  return monitor;
}

QuietMonitor::QuietMonitor(std::unique_ptr<State> state) : state_{std::move(state)} {}

// Defined here, where State is complete, as unique_ptr needs to delete it.
QuietMonitor::~QuietMonitor() = default;

QuietState QuietMonitor::state() const { return state_->now; }

}  // namespace ovela
