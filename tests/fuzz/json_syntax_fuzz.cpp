// The JSON test against a small recursive reference scanner of the same
// grammar, and against itself: white space around a value and an array
// around a valid value change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_syntax.h"
#include "require.h"

namespace {

using ovela::test::require;

// The grammar written the plain recursive way; deep inputs are left out.
class Reference {
 public:
  // Keeps a view only, so the text must outlive the object. The position and the depth flag are
  // never reset: one object serves one check().
  explicit Reference(std::string_view text) : s_(text) {}

  // 1 valid, 0 invalid, -1 too deep for the reference.
  int check() {
    space();
    // The value must be followed by nothing but white space: in "1 2" it ends after the 1, the
    // space is skipped, and position 2 of 3 makes the text invalid.
    const bool ok = value(0) && (space(), i_ == s_.size());
    // The flag is looked at first, since value() also returns false when it gives up on depth,
    // which says nothing about the text.
    return tooDeep_ ? -1 : ok ? 1 : 0;
  }

 private:
  // Bounds the recursion. The outermost value has depth 0, so 400 nested arrays still pass if the
  // innermost is empty, while a number inside that one would be at depth 400 and is given up.
  static constexpr int kDepth = 400;

  bool more() const { return i_ < s_.size(); }
  char at() const { return s_[i_]; }
  void space() {
    while (more() && (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r')) ++i_;
  }
  // Moves on only when the character matches, so callers can try one alternative after another.
  bool eat(char c) {
    if (!more() || at() != c) return false;
    ++i_;
    return true;
  }
  bool digit() const { return more() && at() >= '0' && at() <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }
  bool word(std::string_view w) {
    // Near the end substr() gives a shorter piece, so a cut-off "tru" simply compares unequal.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Takes the longest number from here and leaves the rest to the caller: of "01" it accepts the
  // 0, and the leftover 1 then fails as neither a separator nor the end.
  bool number() {
    eat('-');
    if (!eat('0')) {
      if (!more() || at() < '1' || at() > '9') return false;
      digits();
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      // At most one sign: in "1e+-5" the plus is taken, the minus stays, and digits() fails on it.
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      // Unsigned, because bytes from 0x80 up could be negative as plain char and be refused as
      // control characters. Whether they form valid UTF-8 is not looked at.
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (!more()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        // Any four hex digits pass; surrogates need not be paired.
        for (int k = 0; k < 4; ++k) {
          if (!more() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
        }
      } else if (std::string_view{"\"\\/bfnrt"}.find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool array(int depth) {
    space();
    if (eat(']')) return true;
    for (;;) {
      // After a comma a value is required, so "[1,]" fails here: the bracket reaches number(),
      // which refuses it.
      if (!value(depth + 1)) return false;
      space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      space();
    }
  }
  bool object(int depth) {
    space();
    if (eat('}')) return true;
    for (;;) {
      // A key is required after each comma too. Keys are not compared, so duplicates are valid.
      if (!string()) return false;
      space();
      if (!eat(':')) return false;
      space();
      if (!value(depth + 1)) return false;
      space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      space();
    }
  }
  bool value(int depth) {
    if (depth >= kDepth) {
      tooDeep_ = true;
      return false;
    }
    if (!more()) return false;
    switch (at()) {
      case '[':
        ++i_;
        return array(depth);
      case '{':
        ++i_;
        return object(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  const bool valid = ovela::isValidJson(text);

  const int reference = Reference{text}.check();
  // Inputs too deep for the reference are not compared.
  if (reference >= 0) require(valid == (reference == 1));

  require(ovela::isValidJson(" \t\r\n" + std::string{text} + "\n\r\t ") == valid);

  // One more level of nesting: only a value already at the limit may fail.
  if (valid && reference >= 0) {
    // The reference's depth limit applies to the text before wrapping, so the tested function must
    // manage at least one level more than the reference does.
    require(ovela::isValidJson("[" + std::string{text} + "]"));
    require(ovela::isValidJson("{\"k\":" + std::string{text} + "}"));
  }
  return 0;
}
