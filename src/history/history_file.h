// The file the history of breaks is kept in: kHistoryFileName in the state
// folder, private to the user (mode 0600), one event a line
// (history_event.h), only ever appended to while a host runs.
//
// Opening it reads back what it holds: a line that does not parse (a last
// one cut short by a crash, or any other) is skipped, and the events
// recorded before `keepFrom` are dropped. When anything was skipped or
// dropped the file is written anew with the rest, through a temporary file
// flushed to disk and renamed over it, so that a crash then leaves one of
// the two and the next append never joins a cut line.
//
// A file that is not one this user made (a link, not a regular file,
// another owner's, one with more names than this) is refused and left as
// it is. Each read, mending and append holds the file's lock, and an
// append finds the file that another host of the same folder put in its
// place when it mended it. POSIX systems (history_file_posix.cpp); elsewhere no history is
// kept.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "history/history_event.h"

namespace ovela {

inline constexpr std::string_view kHistoryFileName = "history.jsonl";
// Far more than a year of the most a host records in a day.
inline constexpr std::size_t kMaxHistoryFileBytes = 256u << 20;

struct HistoryReadBack {
  std::vector<HistoryEvent> events;  // kept, in the file's order
  std::size_t unreadable = 0;        // lines skipped
  std::size_t dropped = 0;           // events before keepFrom
  bool rewritten = false;
};

class HistoryFile {
 public:
  static Result<std::unique_ptr<HistoryFile>> open(const std::string& folder, WallTime keepFrom,
                                                   HistoryReadBack& read);
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Appends `lines` (whole lines) and flushes them to disk before it
  // returns, unless `flush` is false (the next flushed append takes them
  // down with its own); on failure the file is cut back to where it was.
  Status append(std::string_view lines, bool flush = true);

  const std::string& path() const { return path_; }

 private:
  HistoryFile(int fd, std::string path, std::string folder)
      : fd_(fd), path_(std::move(path)), folder_(std::move(folder)) {}
  int fd_;
  std::string path_;
  std::string folder_;
};

}  // namespace ovela
