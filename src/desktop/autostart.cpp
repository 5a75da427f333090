#include "desktop/autostart.h"

namespace ovela {
namespace {

// The length of the UTF-8 sequence at the start of `text` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view text) {
  struct Form {
    unsigned char leadLow, leadHigh, secondLow, secondHigh;
    std::size_t length;
  };
  static constexpr Form kForms[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (const auto& form : kForms) {
    if (byte(0) < form.leadLow || byte(0) > form.leadHigh) continue;
    if (text.size() < form.length || byte(1) < form.secondLow || byte(1) > form.secondHigh)
      return 0;
    for (std::size_t i = 2; i < form.length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return form.length;
  }
  return 0;
}

// UTF-8 without control characters: what a desktop entry's string takes.
bool fitsAnEntry(std::string_view text) {
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    if (lead < 0x20 || lead == 0x7F) return false;
    if (lead >= 0x80 && (length = sequenceLength(text)) == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

std::string quoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";  // the quoting's backslash, escaped for the string value
    } else if (c == '\\') {
      out += "\\\\\\";  // the quoting's and the character's, each escaped
    } else if (c == '%') {
      out += '%';
    }
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> autostartEntry(std::string_view executable) {
  constexpr std::string_view kCannot = "the executable's path cannot stand in a desktop entry";
  if (!fitsAnEntry(executable)) return std::unexpected(Error{std::string{kCannot}, nullptr});
  // The entry format's "%%" for a '%' is not what the launchers read
  // inside a quoted argument: GLib refuses the entry and systemd's
  // generator takes a field code, so no login would start the program.
  if (executable.find('%') != std::string_view::npos) {
    return std::unexpected(Error{
        std::string{kCannot} + ": it holds '%', which desktops read as a field code", nullptr});
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ovela\n"
         "GenericName=Eye-Care Routine\n"
         "Comment=Calm eye breaks, artificial tears, naps and focus tools\n"
         "Exec=" +
         quoteExecArgument(executable) +
         " -no-open\n"
         "Icon=example.norvex.Ovela\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace ovela
