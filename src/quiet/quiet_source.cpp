/*
 * Names the quiet reasons and filters what a source may tell, using flags for the outcome of
 * opening, the end and the last state told.
 */
#include "quiet/quiet_source.h"

#include <utility>

namespace ovela {

std::string_view quietReasonName(QuietReason reason) {
  switch (reason) {
    case QuietReason::dnd:
      return "dnd";
    case QuietReason::fullscreen:
      return "fullscreen";
    case QuietReason::call:
      return "call";
  }
  // Reached only by a value outside the enumeration.
  return "dnd";
}

QuietSourceBase::QuietSourceBase(std::string_view name, QuietReason reason, QuietEvents events)
    : name_{name}, reason_{reason}, events_{std::move(events)} {}

void QuietSourceBase::opened() {
  if (told_ || ended_) return;
  told_ = true;
  events_.opened({});
}

void QuietSourceBase::end(const Error& why) {
  if (ended_) return;
  // Set before either callback, so a call to end() from inside one does nothing.
  ended_ = true;
  if (told_) return events_.lost(why);
  told_ = true;
  events_.opened(std::unexpected(why));
}

void QuietSourceBase::changed(bool quiet) {
  if (ended_ || !told_ || quiet == quiet_) return;
  quiet_ = quiet;
  events_.changed(quiet);
}

}  // namespace ovela
