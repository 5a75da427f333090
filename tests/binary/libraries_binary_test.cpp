// The host on a system that lacks the libraries it loads when a part first
// needs them (the desktop's and OpenSSL): in a mount namespace of its own,
// each of them is the empty device, and every part that needs one declines
// with a line that names it, while the page is served as ever.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "http_client.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

// The file the dynamic linker takes for `soname`.
std::string libraryFile(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return {};
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
  return std::filesystem::canonical(map->l_name).string();
}

// Runs the host with each of the files bound over by /dev/null.
std::vector<std::string> launcherHiding(const std::vector<std::string>& files) {
  std::string script;
  for (const auto& file : files) script += "mount --bind /dev/null '" + file + "' || exit 125; ";
  script += "exec \"$@\"";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
          "/bin/sh",          "-c",      script,          "sh"};
}

TEST(HostWithoutLibraries, EachPartDeclinesNamingItsLibraryAndThePageIsServed) {
  if (std::system("/usr/bin/unshare --mount --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  std::vector<std::string> files;
  std::istringstream loaded{OVELA_LOADED_LIBRARIES};
  std::vector<std::string> sonames;
  for (std::string soname; loaded >> soname;) {
    sonames.push_back(soname);
    const std::string file = libraryFile(soname);
    ASSERT_FALSE(file.empty()) << soname << " is not on this system";
    files.push_back(file);
  }
  ASSERT_FALSE(sonames.empty());

  // Every desktop source has somewhere to look, so each needs its library:
  // in a Wayland session, and in an X11 one. Where a bus address names no
  // socket at all, there is no bus to load sd-bus for.
  const std::map<std::string, std::string> buses{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/dev/null"}};
  const std::vector<std::string> busLines{
      "desktop notifications off: loading libsystemd.so.0: ",
      "declined=\"loading libsystemd.so.0: ", "gnome: loading libsystemd.so.0: "};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"wayland",
       {{"WAYLAND_DISPLAY", "ovela-absent-wayland"}, {"DISPLAY", ":4242"}},
       {"wayland: loading libwayland-client.so.0: "}},
      {"x11",
       {{"WAYLAND_DISPLAY", "<unset>"}, {"DISPLAY", ":4242"}},
       {"x11: loading libX11.so.6: ", "screen saver x11: loading libX11.so.6: "}},
      {"no bus socket",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ovela-session-bus"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ovela-system-bus"},
        {"WAYLAND_DISPLAY", "<unset>"},
        {"DISPLAY", "<unset>"}},
       {"desktop notifications off: connecting to the session bus at "
        "unix:path=/nonexistent/ovela-session-bus: No such file or directory",
        "declined=\"connecting to the system bus at unix:path=/nonexistent/ovela-system-bus: No "
        "such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess::Options options;
    options.launcher = launcherHiding(files);
    options.env = c.env;
    options.env.insert(buses.begin(), buses.end());
    HostProcess host{options};
    ASSERT_FALSE(host.url().empty()) << host.stderrText();

    const auto page = request(host.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<!DOCTYPE html>"), std::string::npos);

    // The relay cannot make its TLS context, and says why.
    const auto relayed =
        request(host.port(), "POST", "/api/newsletter/subscribe",
                R"({"email":"someone@example.org"})", "Content-Type: application/json\r\n");
    EXPECT_EQ(relayed.status, 502);
    EXPECT_NE(relayed.body.find("loading libssl.so."), std::string::npos) << relayed.body;

    std::string log;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      log = host.stderrText();
      if (log.find("time away") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> want = c.want;
    if (!c.env.contains("DBUS_SESSION_BUS_ADDRESS"))
      want.insert(want.end(), busLines.begin(), busLines.end());
    for (const auto& line : want)
      EXPECT_NE(log.find(line), std::string::npos) << "no \"" << line << "\" in\n" << log;
    EXPECT_EQ(log.find("ovela-desktop: loading"), std::string::npos) << "a part called in vain:\n"
                                                                     << log;

    host.sendSignal(SIGTERM);
    EXPECT_EQ(host.waitExit(), 0) << host.stderrText();
  }
}

}  // namespace
}  // namespace ovela::test
