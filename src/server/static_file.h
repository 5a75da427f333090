// The file that the kernel sends static bytes from (sendfile), so that they
// are not copied on their way to the browser: a file that holds a reply's
// head and then the bytes, written once and never again.
//
// Preferably an unnamed file (O_TMPFILE) in a folder of the user's own file
// system (the state folder), which no other program can open by a name:
// where that file system keeps its page cache in large folios (ext4, XFS),
// the kernel finds the bytes in a few of them per reply, and sending from
// it costs less CPU time than from an in-memory file, whose pages it finds
// one by one. It is taken once the kernel has sent it whole (into the null
// device), so that a file system that cannot send it never holds the page
// back; its descriptor is opened again read-only and the writable one
// closed. Otherwise a sealed in-memory file (memfd); and where neither can
// be had (another system), none: the bytes go from memory.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ovela::server {

// The file's descriptor, which the caller owns, or -1.
int makeStaticFile(const std::string& folder, std::string_view head, std::span<const char> bytes);

}  // namespace ovela::server
