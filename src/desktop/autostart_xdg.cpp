// The login start by the XDG autostart convention.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "desktop/autostart.h"
#include "platform/replace_file.h"

namespace ovela {
namespace {

Result<std::string> autostartFolder(const EnvLookup& env) {
  auto config = userConfigDir(env);
  if (!config) return std::unexpected(config.error());
  return *config + "/autostart";
}

// This process's executable. A package upgrade replaces the file while the
// host runs, and the link then names it " (deleted)"; the path, which holds
// the new executable, is the one to start.
Result<std::string> ownExecutable() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return std::unexpected(Error::fromErrno("readlink", "/proc/self/exe", errno));
  if (static_cast<std::size_t>(n) == sizeof buffer) {
    return std::unexpected(Error{"readlink /proc/self/exe: path too long", nullptr});
  }
  std::string path{buffer, static_cast<std::size_t>(n)};
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    const std::string current = path.substr(0, path.size() - kDeleted.size());
    if (::access(current.c_str(), X_OK) == 0) path = current;
  }
  return path;
}

// Creates the folder (mode 0700, as the XDG convention asks) unless it is
// there. Its parent, the configuration folder, holds the state folder, so
// the state store has made it.
Status makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(Error::fromErrno("mkdir", folder, errno));
}

Status writeEntry(const std::string& folder) {
  auto executable = ownExecutable();
  if (!executable) return std::unexpected(executable.error());
  auto entry = autostartEntry(*executable);
  if (!entry) return std::unexpected(entry.error());
  if (auto made = makeFolder(folder); !made) return made;
  return replaceFile(folder, kAutostartEntryName, *entry, 0644, Replace::durably);
}

Status removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(Error::fromErrno("remove", path, errno));
}

// One change at a time: an enable and a disable at once would otherwise
// race between the check and the write, and two writes share a temporary.
std::mutex changing;

}  // namespace

Result<bool> autostartEnabled(const EnvLookup& env) {
  auto folder = autostartFolder(env);
  if (!folder) return std::unexpected(folder.error());
  const std::string path = *folder + "/" + std::string{kAutostartEntryName};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(Error::fromErrno("stat", path, errno));
}

Status setAutostart(bool enabled, const EnvLookup& env) {
  std::lock_guard lock{changing};
  auto folder = autostartFolder(env);
  if (!folder) return std::unexpected(folder.error());
  if (enabled) return writeEntry(*folder);
  auto current = autostartEnabled(env);
  if (!current) return std::unexpected(current.error());
  if (!*current) return {};
  return removeEntry(*folder + "/" + std::string{kAutostartEntryName});
}

}  // namespace ovela
