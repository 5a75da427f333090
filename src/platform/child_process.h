// Starting a program without waiting for it: the null device on all three of
// its streams, and none of the host's other descriptors or handles.
#pragma once

#include <string>
#include <vector>

namespace ovela {

// Starts `argv` (a program, found on the executable search path, and its
// arguments); false when it cannot be found or started. The child gets the
// null device on its three streams and no other descriptor of the host's,
// whatever marks they carry: a browser that held the host's listener would
// keep its port taken after the host ends.
bool startDetached(const std::vector<std::string>& argv);

// Lets the system reap children that the host never waits for, so none of
// them lingers as a zombie. Called once, before any child is started.
void reapChildrenAutomatically();

}  // namespace ovela
