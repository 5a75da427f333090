// Children on Windows, started with CreateProcessW.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/child_process.h"

namespace ovela {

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

}  // namespace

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

void reapChildrenAutomatically() {}

}  // namespace ovela
