// The page's last moments document, kept across hosts: a host started at
// login, before any page, reminds from it. It is kept as the page sent it,
// in kKeptMomentsName in the state folder (mode 0600), replaced whole
// through a temporary file flushed to disk before the rename, so the file
// always holds one whole document.
//
// A host that starts takes from it what still stands: the eye break and
// the mindful pause come a full period after the start (the time before it
// was time away), a tear dose, nap or countdown end only while it lies
// ahead.
//
// POSIX systems (kept_moments_posix.cpp); elsewhere nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "reminders/reminder_document.h"

namespace ovela {

inline constexpr std::string_view kKeptMomentsName = "reminders.json";

struct KeptMoments {
  std::string document;  // as the page sent it
  WallTime keptAt;       // when it was written: the time its moments were read by
};

// Replaces the folder's kept document with `document`.
Status keepMoments(const std::string& folder, std::string_view document);

// The folder's kept document; nullopt when there is none, an error when the
// file is not one this host wrote (a link, not a regular file, another
// owner's, too long) or cannot be read.
Result<std::optional<KeptMoments>> readKeptMoments(const std::string& folder);

// What a host that starts at `start` reminds of from `kept`.
ReminderDocument resumeAtStart(ReminderDocument kept, WallTime start);

}  // namespace ovela
