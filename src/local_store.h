// The state store: the page's state document as opaque bytes in
// <config dir>/Ovela/state.json. `save` takes only one well-formed JSON value
// and replaces the file through "state.json.tmp", flushed to stable storage
// before the rename and the folder after it, so the file always holds one
// whole document, even after a power loss. `mu` orders the calls of this
// process; an advisory lock on the state folder orders them across host
// processes that share the folder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config_dir.h"
#include "error.h"

namespace ovela {

class localStore {
 public:
  // Reads the state file whole: "{}" when it (or a folder on its path) does
  // not exist, else its bytes exactly, or the read error.
  Result<std::string> load();
  // Replaces the state file with `document`; "state payload must be valid
  // JSON" when it is not one JSON value, the file error otherwise.
  Status save(std::string_view document);

  const std::string& statePath() const { return path; }

  ~localStore();
  localStore(const localStore&) = delete;
  localStore& operator=(const localStore&) = delete;

 private:
  friend Result<std::unique_ptr<localStore>> newLocalStore(const EnvLookup& env);
  localStore(std::string statePath, int folderFd);

  Status replaceFile(std::string_view document);

  std::mutex mu;
  std::string path;
  // The state folder, held open for its lock and its flush; -1 where the
  // platform has neither.
  int folderFd_;
};

// Creates the state folder (mode 0700, with its parents) and the store.
Result<std::unique_ptr<localStore>> newLocalStore(const EnvLookup& env = processEnv);

inline constexpr std::string_view kInvalidJsonMessage = "state payload must be valid JSON";

}  // namespace ovela
