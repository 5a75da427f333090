// The state store on Windows: a named mutex in place of the folder lock,
// write-through moves in place of folder flushes, and a fresh read for every
// load.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "store/local_store.h"
#include "store/local_store_platform.h"

namespace ovela {
namespace {

std::wstring widen(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

Error lastError(std::string_view op, const std::string& path) {
  const DWORD code = GetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string message{text};
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return Error{std::string{op} + " " + path + ": " + message, nullptr};
}

Status makeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path{widen(path)}, ec);
  if (ec) return std::unexpected(Error{"mkdir " + path + ": " + ec.message(), nullptr});
  return {};
}

// Orders the calls of all host processes on one folder: a named mutex
// stands in for the folder lock, which Windows does not offer.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    std::wstring name = L"Local\\ovela-state-" + std::to_wstring(std::hash<std::string>{}(path));
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex_) WaitForSingleObject(mutex_, INFINITE);
  }
  ~FolderLock() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
};

Result<std::string> readFile(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return *emptyDocument();
    return std::unexpected(lastError("open", path));
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      Error error = lastError("read", path);
      CloseHandle(file);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    content.append(chunk, n);
  }
  CloseHandle(file);
  return content;
}

Status writeFileDurably(const std::string& path, std::string_view data) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", path));
  Status status;
  while (status && !data.empty()) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(file, data.data(), piece, &n, nullptr))
      status = std::unexpected(lastError("write", path));
    data.remove_prefix(n);
  }
  if (status && !FlushFileBuffers(file)) status = std::unexpected(lastError("sync", path));
  if (!CloseHandle(file) && status) status = std::unexpected(lastError("close", path));
  return status;
}

}  // namespace

struct localStore::Snapshot {
  Document document;
};

localStore::localStore(std::string statePath, int folderFd)
    : path(std::move(statePath)), folderFd_(folderFd) {}

localStore::~localStore() = default;

// Windows has no folder descriptor to lock or flush.
Result<int> openStateFolder(const std::string& folder) {
  if (auto made = makeFolders(folder); !made) return std::unexpected(made.error());
  return -1;
}

Result<localStore::Document> localStore::readLocked() {
  // Reads every time, under the folder lock as before: a replacing move by
  // another process may fail while this one has the file open.
  FolderLock folderLock{path};
  auto content = readFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::make_shared<const std::string>(std::move(*content));
}

Status localStore::replaceFile(std::string_view document) {
  FolderLock folderLock{path};
  const std::string tmpPath = path + ".tmp";
  if (auto written = writeFileDurably(tmpPath, document); !written) return written;
  // Write-through makes the replacing move durable before it returns.
  if (!MoveFileExW(widen(tmpPath).c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(lastError("rename", tmpPath + " " + path));
  }
  return {};
}

}  // namespace ovela
