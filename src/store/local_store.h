// The state store: the page's state document as opaque bytes in
// <config dir>/Ovela/state.json. `save` takes only one well-formed JSON value
// and replaces the file through "state.json.tmp", flushed to stable storage
// before the rename and the folder after it, so the file always holds one
// whole document, even after a power loss. `mu` orders the calls of this
// process; an advisory lock on the state folder orders saves across host
// processes that share the folder (they share the temporary file's name).
//
// `load` keeps the document it read, with the identity of the file it came
// from, and answers from it while a stat of the path shows the same file
// unchanged; any save (of this or another process) or edit shows as another
// file or another size or change time. A load needs no folder lock: the
// state file is only ever replaced whole by a rename, so whichever file the
// path names holds one whole document.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/config_dir.h"

namespace ovela {

class localStore {
 public:
  // A document as stored: immutable bytes, shared with the replies that
  // send it.
  using Document = std::shared_ptr<const std::string>;

  // The state file's bytes exactly: "{}" when it (or a folder on its path)
  // does not exist, or an error that says why: the read error, or the
  // state file is not a regular file (a link, a FIFO, a device) or holds
  // more than kMaxStateBytes. It never waits for a writer.
  Result<Document> load();
  // Replaces the state file with `document`, written to a temporary file
  // made afresh (mode 0600, whatever stood at its name before); "state
  // payload must be valid JSON" when it is not one JSON value, the file
  // error otherwise.
  Status save(std::string_view document);

  const std::string& statePath() const { return path; }

  ~localStore();
  localStore(const localStore&) = delete;
  localStore& operator=(const localStore&) = delete;

 private:
  friend Result<std::unique_ptr<localStore>> newLocalStore(const EnvLookup& env);
  localStore(std::string statePath, int folderFd);

  // Each platform's own (local_store_platform.h); both run under `mu`.
  Result<Document> readLocked();
  Status replaceFile(std::string_view document);

  struct Snapshot;

  std::mutex mu;
  std::string path;
  // The state folder, held open for its lock and its flush; -1 where the
  // platform has neither.
  int folderFd_;
  // The document last read and the file it came from; empty before the
  // first load and after a save. Guarded by `mu`.
  std::unique_ptr<Snapshot> snapshot_;
};

// Creates the state folder (mode 0700, with its parents), sets an existing
// one of this user's to 0700 too, and makes the store.
Result<std::unique_ptr<localStore>> newLocalStore(const EnvLookup& env = processEnv);

inline constexpr std::string_view kInvalidJsonMessage = "state payload must be valid JSON";

// The largest document the state route takes; a longer state file is refused
// by load rather than read without end.
inline constexpr std::size_t kMaxStateBytes = 1 << 20;

// File times advance in ticks of the file system's clock, so a write in the
// same tick as the change a file's times show leaves them as they are. A
// document read this long after its file last changed is one that any later
// write shows in the change time (FAT, the coarsest, ticks in 2 s); until
// then every load reads the file afresh.
inline constexpr auto kSettleTime = std::chrono::seconds{2};

}  // namespace ovela
