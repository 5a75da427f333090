// Starting Ovela when the user logs in, by the XDG autostart convention: an
// entry kAutostartEntryName in the folder "autostart" of the user's
// configuration directory (config_dir.h), whose Exec starts this same
// executable with -no-open: at login the host reminds through its notices
// and puts no browser window in front. The login start is on exactly when that entry exists;
// nothing else remembers it, so an entry the user removed is off.
//
// Linux and the other freedesktop.org systems (autostart_xdg.cpp); on
// Windows and macOS every call fails with kAutostartUnsupported.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/config_dir.h"

namespace ovela {

inline constexpr std::string_view kAutostartEntryName = "example.norvex.Ovela.desktop";
inline constexpr std::string_view kAutostartUnsupported = "not supported on this platform";

// Whether the entry exists (a regular file, or a link to one).
Result<bool> autostartEnabled(const EnvLookup& env = processEnv);

// Writes the entry whole (mode 0644) for the running executable, so that it
// starts the executable of today even when an older entry named another,
// or removes it. On failure the entry is as it was before the call.
Status setAutostart(bool enabled, const EnvLookup& env = processEnv);

// The entry's text for the executable at the absolute path `executable`;
// an error when the path cannot stand in an entry (not UTF-8, with control
// characters, or with '%', which the launchers do not pass on).
Result<std::string> autostartEntry(std::string_view executable);

// One argument of an Exec line: quoted whole as desktop entries quote
// Exec arguments ('"', '`', '$' and '\' escaped with a backslash, '%'
// doubled), then written as a string value, whose escaping doubles each
// backslash once more.
std::string quoteExecArgument(std::string_view argument);

}  // namespace ovela
