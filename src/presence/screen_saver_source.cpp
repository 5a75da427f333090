/*
 * Filters what a source reports through three flags, so a subclass may repeat itself while its
 * owner hears one outcome and only real changes.
 */
#include "presence/screen_saver_source.h"

#include <utility>

namespace ovela {

ScreenSaverSourceBase::ScreenSaverSourceBase(std::string_view name, ScreenSaverEvents events)
    : name_{name}, events_{std::move(events)} {}

void ScreenSaverSourceBase::opened() {
  if (told_ || ended_) return;
  told_ = true;
  events_.opened({});
}

void ScreenSaverSourceBase::end(const Error& why) {
  if (ended_) return;
  ended_ = true;
  if (told_) return events_.lost(why);
  told_ = true;
  events_.opened(std::unexpected(why));
}

void ScreenSaverSourceBase::changed(bool on) {
  // on_ starts false, so a saver that is off at the opening is not told.
  if (ended_ || !told_ || on == on_) return;
  on_ = on;
  events_.changed(on);
}

}  // namespace ovela
