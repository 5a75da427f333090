// What the reliability tests watch of a host process (open descriptors,
// resident memory), the raised descriptor limit that hundreds of
// connections need, and the sizes of a run, read from the environment.
#pragma once

#include <sys/types.h>

namespace ovela::test {

// Entries of /proc/PID/fd, not counting the state file that the store keeps
// open while it is current; or -1.
int openDescriptors(pid_t pid);
// VmRSS of /proc/PID/status in KiB, or -1.
long residentKib(pid_t pid);

// Raises this process's soft descriptor limit to its hard limit (at least
// `wanted` when allowed); the hosts it starts inherit it. Returns the limit.
long raiseDescriptorLimit(long wanted);

// A number from the environment, or `fallback` when unset or not a number.
long envNumber(const char* name, long fallback);

}  // namespace ovela::test
