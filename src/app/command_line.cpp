/*
 * Turns the argument list into Options, or into a CommandLineExit holding the finished text and
 * status; nothing here prints or exits. parseCommandLine walks the arguments once and stops at the
 * first error, help request or non-option, and a later option overwrites an earlier one of the
 * same name. Its errors go through failure, which puts the usage text under the message, and
 * quoteGo makes a refused boolean value printable.
 */
#include "app/command_line.h"

#include <array>
#include <cstdio>
#include <optional>

namespace ovela {
namespace {

constexpr std::string_view kListenUsage = "local HTTP address (default picks a free port)";
constexpr std::string_view kNoOpenUsage = "do not automatically open the browser window";

// Whole words only: "tRUE", "yes" and the empty text give nullopt, so "-no-open=" is an error.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

CommandLineExit failure(std::string_view program, std::string line) {
  line += '\n';
  line += usageText(program);
  return CommandLineExit{2, std::move(line)};
}

// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0
// when the bytes there are not well-formed UTF-8.
std::size_t utf8Length(std::string_view s, char32_t& codePoint) {
  // `s` must not be empty; the loop condition in quoteGo sees to that.
  const auto lead = static_cast<unsigned char>(s[0]);
  // Leads 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms,
  // so all of them give 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || s.size() < length) return 0;
  // The mask keeps the lead's payload bits: for length 3 it is 0x0F, so E2 82 AC starts as 0x2 and
  // ends as 0x20AC.
  codePoint = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0 and is refused here. Two-byte forms need no such test, since their lead
  // is at least 0xC2.
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

// The code points above U+009F that Go's quoting escapes because they are
// not graphic: spaces other than U+0020, line and paragraph separators,
// format characters, private use and the noncharacters. Other unassigned
// code points are written as they are: the host carries no table of them.
struct CodePointRange {
  char32_t first, last;
};
constexpr CodePointRange kNotGraphic[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isGraphic(char32_t codePoint) {
  // This would refuse ASCII too, but quoteGo asks only about decoded sequences of two bytes or
  // more, thus from U+0080 up.
  if (codePoint < 0xA0) return false;
  if ((codePoint & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF and each plane's last two
  for (const auto& range : kNotGraphic) {
    if (codePoint >= range.first && codePoint <= range.last) return false;
  }
  return true;
}

}  // namespace

std::string quoteGo(std::string_view value) {
  std::string out = "\"";
  char hex[16];
  while (!value.empty()) {
    const auto byte = static_cast<unsigned char>(value[0]);
    // Bytes consumed in this round; it must end at 1 or more, or the loop would never finish.
    std::size_t used = 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out += static_cast<char>(byte);
        } else if (byte < 0x80) {
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          char32_t codePoint = 0;
          used = utf8Length(value, codePoint);
          // Only the bad byte is escaped, and decoding resumes at the next one: FF 61 becomes \xff
          // followed by a.
          if (used == 0) {
            used = 1;
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
          } else if (!isGraphic(codePoint)) {
            const char* format = codePoint < 0x10000 ? "\\u%04x" : "\\U%08x";
            std::snprintf(hex, sizeof hex, format, static_cast<unsigned>(codePoint));
            out += hex;
          } else {
            out += value.substr(0, used);
          }
        }
    }
    value.remove_prefix(used);
  }
  out += '"';
  return out;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -listen string\n    \t";
  text += kListenUsage;
  // Repeats the value Options::listen starts with; a change to one needs the other.
  text += " (default \"127.0.0.1:0\")\n  -no-open\n    \t";
  text += kNoOpenUsage;
  text += '\n';
  return text;
}

std::expected<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args) {
  const std::string_view program = args.empty() ? std::string_view{"ovela-desktop"} : args[0];
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or a word without a dash ends the options; whatever follows is ignored without an
    // error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    // One dash or two mean the same; a third is caught by the syntax test below.
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options and is consumed
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(failure(program, "bad flag syntax: " + std::string{arg}));
    }
    // Empty means no "=" was given, which differs from an empty value: "-listen=" sets an empty
    // address, while "-listen" takes the next argument.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "no-open") {
      // The switch never takes the next argument: "-no-open false" sets it to true, and "false"
      // then ends the options.
      if (!value) {
        options.noOpen = true;
      } else if (auto parsed = parseBool(*value)) {
        options.noOpen = *parsed;
      } else {
        return std::unexpected(failure(
            program, "invalid boolean value " + quoteGo(*value) + " for -no-open: parse error"));
      }
    } else if (name == "listen") {
      if (!value) {
        if (i + 1 >= args.size()) {
          return std::unexpected(failure(program, "flag needs an argument: -listen"));
        }
        // Taken whatever it looks like: "-listen -no-open" makes "-no-open" the address. Advancing
        // `i` keeps it from being read again as an option.
        value = args[++i];
      }
      options.listen = std::string{*value};
      options.listenGiven = true;
    } else if (name == "h" || name == "help") {
      return std::unexpected(CommandLineExit{0, usageText(program)});
    } else {
      return std::unexpected(
          failure(program, "flag provided but not defined: -" + std::string{name}));
    }
  }
  return options;
}

}  // namespace ovela
