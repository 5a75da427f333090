#include "browser.h"

#include <string>
#include <vector>

#include "platform.h"

#if !defined(_WIN32)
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

bool startDetached(const std::vector<std::string>& argv) {
  std::wstring commandLine;
  for (const auto& arg : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += quoted(arg);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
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
