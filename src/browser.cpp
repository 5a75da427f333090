#include "browser.h"

#include <string>
#include <vector>

#include "platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <csignal>

extern char** environ;
#endif

namespace ovela {

#if !defined(_WIN32)

namespace {

bool startDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be found or executed.
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0;
}

}  // namespace

void reapChildrenAutomatically() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

void openBrowser(std::string_view url) {
  for (const auto& candidate : launchCandidates(url)) {
    if (startDetached(candidate)) return;
  }
}

#else

namespace {

// One argument of a Windows command line; an empty one becomes "".
std::wstring quoted(const std::string& arg) {
  std::wstring wide(arg.begin(), arg.end());  // the arguments are ASCII: a program name and a URL
  if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) return wide;
  return L"\"" + wide + L"\"";
}

// The null device, opened so that a child can inherit it.
HANDLE openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                     nullptr);
}

// Starts the child with the null device on its three streams. The handle
// list makes those two handles the only ones it inherits, so it never holds
// one of the host's sockets.
bool startDetached(const std::vector<std::string>& argv) {
  std::wstring commandLine;
  for (const auto& arg : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += quoted(arg);
  }
  HANDLE input = openNullDevice(GENERIC_READ);
  HANDLE output = openNullDevice(GENERIC_WRITE);
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listMemory(listSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  HANDLE inherited[] = {input, output};
  bool started = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
                 InitializeProcThreadAttributeList(attributes, 1, 0, &listSize);
  if (started) {
    started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                        sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    started = started && CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &process);
    if (started) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
    DeleteProcThreadAttributeList(attributes);
  }
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  return started;
}

}  // namespace

void reapChildrenAutomatically() {}

void openBrowser(std::string_view url) {
  for (const auto& candidate : launchCandidates(url)) {
    if (startDetached(candidate)) return;
  }
}

#endif

}  // namespace ovela
