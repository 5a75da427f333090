#include "presence/idle_source.h"

#include <utility>

namespace ovela {

std::int64_t systemWallClock() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

IdleSourceBase::IdleSourceBase(std::string_view name, const IdleWatch& watch, IdleEvents events)
    : name_{name}, watch_{watch}, events_{std::move(events)} {}

void IdleSourceBase::opened() {
  if (told_ || ended_) return;
  told_ = true;
  events_.opened({});
}

void IdleSourceBase::end(const Error& why) {
  if (ended_) return;
  ended_ = true;
  if (told_) return events_.lost(why);
  told_ = true;
  events_.opened(std::unexpected(why));
}

void IdleSourceBase::idle(std::int64_t sinceMs) {
  if (!ended_) events_.idle(sinceMs);
}

void IdleSourceBase::active() {
  if (!ended_) events_.active();
}

}  // namespace ovela
