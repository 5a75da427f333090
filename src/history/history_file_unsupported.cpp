// Windows and macOS keep no history of breaks yet.
#include "history/history_file.h"

namespace ovela {

Result<std::unique_ptr<HistoryFile>> HistoryFile::open(const std::string&, WallTime,
                                                       HistoryReadBack&) {
  return std::unexpected(Error{"not kept on this system", nullptr});
}

HistoryFile::~HistoryFile() = default;

Status HistoryFile::append(std::string_view, bool) {
  return std::unexpected(Error{"not kept on this system", nullptr});
}

}  // namespace ovela
