#include "server/static_file.h"

namespace ovela::server {

// No file: the bytes are sent from memory.
int makeStaticFile(const std::string&, std::string_view, std::span<const char>) { return -1; }

}  // namespace ovela::server
