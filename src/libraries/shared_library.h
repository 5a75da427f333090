// The shared libraries that only some parts use (the desktop's: sd-bus,
// Xlib and its screen saver extension, libwayland-client; and OpenSSL, the
// relay's) are not loaded with the program, so that a start pays only for
// what it uses, and the part that needs one loads it when it starts.
//
// Each function of such a library that the host calls is named, one a line,
// in the library's list (src/libraries/<name>.functions), and the build
// makes of each a symbol of the host's own, a trampoline that jumps to the
// library's function with the caller's arguments untouched. So a call is
// written as the library's header declares it; a function that is called
// but not listed has no definition, and the host's link fails, naming it.
// Only functions go into a list: a library's data (libwayland's core
// interfaces) is the host's own copy, made at build time.
//
// A part loads its library with loadLibrary before its first call, and
// declines with the error when the library or one of the listed functions
// is missing, as when the desktop lacks the service. A call made before
// (by a test's stand-in, say) loads the library itself, and ends the
// process with a line naming the library when it cannot.
//
// Where the build has no trampolines for the processor, the libraries are
// linked with the program as usual and loadLibrary always succeeds.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"

namespace ovela {

// One library's list and its trampolines' slots (libraries/<name>.h names
// each library's, as the build writes it).
struct SharedLibrary {
  constexpr SharedLibrary(const char* name, std::span<const char* const> list, void** targets)
      : soname{name}, functions{list}, slots{targets} {}

  const char* const soname;                      // "libsystemd.so.0"
  const std::span<const char* const> functions;  // the list, in slot order
  void** const slots;                            // the trampolines' jump targets
  std::once_flag loaded;
  std::optional<Error> failure;
};

// Loads `library` and points every trampoline at its function, once; every
// later call says the same. Safe from any thread.
Status loadLibrary(SharedLibrary& library);

// The trampolines' first call of a function: loads its library and gives
// the function's address, or ends the process with the reason.
void* bindOnFirstCall(SharedLibrary& library, std::size_t index);

}  // namespace ovela
