#include "store/local_store.h"

#include <filesystem>

#include "base/json_syntax.h"
#include "store/local_store_platform.h"

namespace ovela {
namespace {

// Takes `mu`, trying for a moment before sleeping on it: a load holds it for
// one stat, which is shorter than putting a thread to sleep and waking it.
std::unique_lock<std::mutex> lockSoon(std::mutex& mu) {
  constexpr int kTries = 256;
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return std::unique_lock{mu, std::adopt_lock};
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock{mu};
}

// Joins and normalises (doubled separators, "." and ".." resolved).
std::string joinPath(std::string_view dir, std::string_view name) {
  auto joined = (std::filesystem::path{dir} / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

const localStore::Document& emptyDocument() {
  static const localStore::Document kEmpty = std::make_shared<const std::string>("{}");
  return kEmpty;
}

Result<std::unique_ptr<localStore>> newLocalStore(const EnvLookup& env) {
  auto configDir = userConfigDir(env);
  if (!configDir)
    return std::unexpected(Error::wrap("resolving user config directory", configDir.error()));
  const std::string folder = joinPath(*configDir, "Ovela");
  auto folderFd = openStateFolder(folder);
  if (!folderFd) return std::unexpected(Error::wrap("creating config directory", folderFd.error()));
  return std::unique_ptr<localStore>(new localStore(joinPath(folder, "state.json"), *folderFd));
}

Result<localStore::Document> localStore::load() {
  auto lock = lockSoon(mu);
  return readLocked();
}

Status localStore::save(std::string_view document) {
  // Tested before the lock: a refused document never waits for the disk.
  if (!isValidJson(document))
    return std::unexpected(Error{std::string{kInvalidJsonMessage}, nullptr});
  std::lock_guard lock{mu};
  return replaceFile(document);
}

}  // namespace ovela
