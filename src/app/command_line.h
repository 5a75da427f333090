// The host's command line: `listen` (the local HTTP address) and the switch
// `no-open`, read the way Go's flag package reads them, with its usage text
// and error lines, so that scripts written for the original host keep working.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ovela {

struct Options {
  std::string listen = "127.0.0.1:0";
  // Whether the command line named `listen` (even with the default value):
  // only a host on the default address looks for a running one.
  bool listenGiven = false;
  bool noOpen = false;
};

// What parsing ends in when the host must not start: the text for standard
// error and the exit status (0 after a help request, 2 after an error).
struct CommandLineExit {
  int status;
  std::string text;
};

// `args` are all process arguments, the program name first.
std::expected<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args);

// The five-line usage text; `program` is the first process argument.
std::string usageText(std::string_view program);

// A value in double quotes with Go-style escapes (strconv.Quote).
std::string quoteGo(std::string_view value);

}  // namespace ovela
