/*
 * Passes a source's events on through two flags, so that the outcome of opening is told once and
 * nothing follows the end.
 */
#include "presence/idle_source.h"

#include <utility>

namespace ovela {

IdleSourceBase::IdleSourceBase(std::string_view name, const IdleWatch& watch, IdleEvents events)
    : name_{name}, watch_{watch}, events_{std::move(events)} {}

void IdleSourceBase::opened() {
  if (told_ || ended_) return;
  told_ = true;
  events_.opened({});
}

void IdleSourceBase::end(const Error& why) {
  if (ended_) return;
  // Set before the callbacks run, so a nested end() returns at once.
  ended_ = true;
  if (told_) return events_.lost(why);
  told_ = true;
  events_.opened(std::unexpected(why));
}

void IdleSourceBase::idle(WallTime since) {
  if (!ended_) events_.idle(since);
}

void IdleSourceBase::active() {
  if (!ended_) events_.active();
}

}  // namespace ovela
