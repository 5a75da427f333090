// Replacing a small file whole, for the files the host keeps besides the
// state file (the instance record, the login start entry). POSIX systems.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovela {

// How a file is replaced:
// - durably: the bytes reach stable storage before the rename over the old
//   file, so every reader, even after a power loss, finds one of the two;
// - quickly: no flush, and the old file is removed before the rename, since
//   a rename over a file makes some file systems (ext4) write the new one
//   out first, which can take milliseconds on a busy disk. A reader may then
//   find no file for a moment, and a power loss may leave none or an empty
//   one; never a part of either.
enum class Replace { durably, quickly };

// Makes `folder`/`name` hold `content` as `how` says: the bytes go to a
// temporary file of this process beside it (the name, ".", the process id
// and ".tmp"; created anew, never through a link), which is given `mode`
// and renamed to the name. On failure the name is left as it was (or, done
// quickly, may be gone) and the temporary removed.
Status replaceFile(const std::string& folder, std::string_view name, std::string_view content,
                   unsigned mode, Replace how);

}  // namespace ovela
