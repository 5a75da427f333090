// The command line: arguments are the input split at NUL bytes, the first
// one the program. Whatever they are, parsing ends in options or in one of
// the two exits (help: 0 and the usage text; error: 2, one known line and
// the usage text).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "require.h"

namespace {

using ovela::test::require;

constexpr std::array<std::string_view, 4> kErrorLines{
    "flag provided but not defined: -",
    "flag needs an argument: -",
    "invalid boolean value ",
    "bad flag syntax: ",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input{reinterpret_cast<const char*>(data), size};
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start <= input.size() && args.size() < 64) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const auto outcome = ovela::parseCommandLine(args);
  if (outcome) return 0;

  const auto& exit = outcome.error();
  const std::string usage = ovela::usageText(args[0]);
  require(exit.status == 0 || exit.status == 2);
  if (exit.status == 0) {
    require(exit.text == usage);
    return 0;
  }
  require(exit.text.size() > usage.size() && exit.text.ends_with(usage));
  const std::string_view line{exit.text.data(), exit.text.size() - usage.size()};
  require(line.ends_with('\n'));
  bool known = false;
  for (auto prefix : kErrorLines) known = known || line.starts_with(prefix);
  require(known);
  return 0;
}
