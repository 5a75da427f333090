/*
 * Checks JSON text in a single forward pass without building any values. The small methods each
 * try one piece of the grammar at pos_ and move past what they accept; once a value or a member
 * key is refused the whole scan fails, so nothing backtracks. value() drives them with an explicit
 * stack of open containers in place of recursion, and scan() then requires that only white space
 * is left.
 */
#include "base/json_syntax.h"

#include <vector>

namespace ovela {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool scan() {
    skipSpace();
    if (!value()) return false;
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  // What the scanner expects after a value, by the container it is in.
  enum class Container : char { array, object };

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool consume(char c) {
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    // Near the end of the text substr returns fewer characters, so a cut word such as "tru"
    // compares unequal.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    consume('-');
    // No digit is taken after a leading zero: "01" leaves the "1" unread, and the caller refuses
    // it as neither a separator nor an end.
    if (consume('0')) {
      // a leading zero stands alone
    } else if (atEnd() || peek() < '1' || peek() > '9' || !digits()) {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    if (!consume('"')) return false;
    while (!atEnd()) {
      // Unsigned, so that bytes from 0x80 up do not compare below 0x20 where char is signed.
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (atEnd()) return false;
      switch (text_[pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (atEnd() || !isHex(text_[pos_++])) return false;
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // A scalar, or the opening of a container, which is pushed.
  bool valueStart(bool& opened) {
    opened = false;
    if (atEnd()) return false;
    switch (peek()) {
      case '{':
      case '[':
        // With 10000 containers open, one more is refused.
        if (stack_.size() >= kMaxJsonDepth) return false;
        stack_.push_back(peek() == '[' ? Container::array : Container::object);
        ++pos_;
        opened = true;
        return true;
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object member's key and colon.
  bool memberKey() {
    skipSpace();
    if (!string()) return false;
    skipSpace();
    return consume(':');
  }

  // For "[1,[]]" the first turn reads 1, the second takes the comma and opens the inner array, the
  // third closes it as empty and the fourth closes the outer one. A lone scalar pushes nothing and
  // skips the loop.
  bool value() {
    bool opened = false;
    if (!valueStart(opened)) return false;
    // Each turn of the loop stands just after the opening of a container
    // (`opened`) or just after a complete value inside the innermost one.
    while (!stack_.empty()) {
      skipSpace();
      const Container top = stack_.back();
      const char close = top == Container::array ? ']' : '}';
      if (opened) {
        if (consume(close)) {
          stack_.pop_back();
          // The closed container is now a complete value of the one around it, so a comma or a
          // close must follow.
          opened = false;
          continue;
        }
        if (top == Container::object && !memberKey()) return false;
      } else if (consume(close)) {
        stack_.pop_back();
        continue;
      } else if (!consume(',') || (top == Container::object && !memberKey())) {
        return false;
      }
      skipSpace();
      // A value must follow a comma, so "[1,]" fails here at the "]".
      if (!valueStart(opened)) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Container> stack_;
};

}  // namespace

bool isValidJson(std::string_view text) { return Scanner{text}.scan(); }

}  // namespace ovela
