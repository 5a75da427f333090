// The window helper (x11_windows.cpp) on the test's display, and a real
// window manager (openbox) for it: a test names its windows ("A", "B") and
// asks for changes the way a window manager makes them or a pager asks for
// them.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop_parts.h"

namespace ovela::test {

class Windows {
 public:
  static constexpr auto kAnswerLimit = std::chrono::milliseconds{3000};

  explicit Windows(const Scratch& scratch)
      : helper_{
            {OVELA_X11_WINDOWS}, scratch.dir() / "windows.log", Program::output | Program::input} {
    if (helper_.readLine(kAnswerLimit) != "ready")
      throw std::runtime_error("the window helper did not start");
  }

  // One command of x11_windows.cpp's, with the names of windows made by
  // "new NAME" in place of their ids; its answer ("ok" for "new").
  std::string ask(std::string command) {
    for (const auto& [name, id] : made_) {
      if (const auto at = command.find(" " + name); at != std::string::npos)
        command.replace(at + 1, name.size(), id);
    }
    const bool made = command.starts_with("new ");
    helper_.write((made ? std::string{"new"} : command) + "\n");
    std::string answer = helper_.readLine(kAnswerLimit);
    if (!made) return answer;
    made_.emplace_back(command.substr(4), std::move(answer));
    return "ok";
  }

  // Whether the window manager has made window `name` the active one; a
  // window manager activates a new window some time after it is mapped.
  bool becomesActive(const std::string& name) {
    for (const auto& [made, id] : made_) {
      if (made == name)
        return pollUntil([&] { return ask("active?") == id; }, std::chrono::seconds{5});
    }
    return false;
  }

 private:
  Program helper_;
  std::vector<std::pair<std::string, std::string>> made_;
};

// openbox on the test's display, ready once it has named itself on the root.
inline std::unique_ptr<Program> startOpenbox(const Scratch& scratch, Windows& windows) {
  const auto config = scratch.dir() / "rc.xml";
  std::ofstream{config} << "<openbox_config/>\n";
  auto openbox = std::make_unique<Program>(
      std::vector<std::string>{"openbox", "--sm-disable", "--config-file", config.string()},
      scratch.dir() / "openbox.log");
  if (!pollUntil([&] { return windows.ask("has-wm") == "yes"; }, std::chrono::seconds{5}))
    throw std::runtime_error("openbox did not start: " + readText(scratch.dir() / "openbox.log"));
  return openbox;
}

}  // namespace ovela::test
