/*
 * Parses text in one pass with Boost.JSON's basic_parser, whose callbacks build the value on a
 * value_stack while a parallel stack, open_, tracks the containers still open. Each object there
 * remembers its keys and each array counts its finished elements, which is enough both to spot a
 * repeated key and to spell out where it stands. A repeat stops the parse, and readJson gives it a
 * message of its own. readJsonObject adds a size limit and a check of the top-level type.
 */
#include "base/json_reader.h"

// Boost.JSON is used header-only: this is the one translation unit of the
// host that holds its definitions.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <boost/json/value_stack.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ovela {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Builds the value as Boost.JSON's own parser does, and keeps the members of
// each open object to find one named twice.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  bool on_document_begin(error_code&) {
    stack.reset();
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // An entry goes on open_ at each opening and comes off at the matching end, so the back is the
    // innermost open container.
    open_.push_back({true, 0, {}});
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    // The pop comes before valueDone, so that the finished object counts as an element of the
    // array around it.
    open_.pop_back();
    stack.push_object(n);
    return valueDone();
  }
  bool on_array_begin(error_code&) {
    open_.push_back({false, 0, {}});
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    open_.pop_back();
    stack.push_array(n);
    return valueDone();
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    // The parser may hand over a key in pieces; they are gathered here for the comparison, as the
    // value stack keeps its own copy.
    keyPart_.append(s.data(), s.size());
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code& ec) {
    std::string key = std::move(keyPart_);
    keyPart_.clear();
    key.append(s.data(), s.size());
    stack.push_key(s);
    auto& keys = open_.back().keys;
    for (const auto& seen : keys) {
      if (seen == key) {
        // The dot is left out in a top-level object, where place() is empty: "at", but
        // "moments[2].at".
        repeated = place() + (open_.size() > 1 ? "." : "") + key;
        // Stopping the parser needs an error code; readJson looks at `repeated` first, so this
        // code's text is not shown.
        ec = json::error::syntax;
        return false;
      }
    }
    keys.push_back(std::move(key));
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return valueDone();
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    stack.push_int64(i);
    return valueDone();
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    stack.push_uint64(u);
    return valueDone();
  }
  bool on_double(double d, json::string_view, error_code&) {
    stack.push_double(d);
    return valueDone();
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return valueDone();
  }
  bool on_null(error_code&) {
    stack.push_null();
    return valueDone();
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  json::value_stack stack;
  // The place of a member named twice, once one is found.
  std::optional<std::string> repeated;

 private:
  struct Open {
    bool object;
    std::size_t elements;           // an array's elements so far
    std::vector<std::string> keys;  // an object's members so far
  };

  bool valueDone() {
    if (!open_.empty() && !open_.back().object) ++open_.back().elements;
    return true;
  }

  // Where the open containers but the innermost stand: "moments[2]".
  std::string place() const {
    std::string out;
    // For {"moments":[{},{},{"at":1,"at":2}]} three containers are open at the repeat: the outer
    // object gives its latest key, "moments", the array its count of finished elements, "[2]", and
    // on_key adds ".at".
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      if (open_[i].object) {
        if (i > 0) out += '.';
        out += open_[i].keys.back();
      } else {
        out += '[' + std::to_string(open_[i].elements) + ']';
      }
    }
    return out;
  }

  std::vector<Open> open_;
  std::string keyPart_;
};

}  // namespace

Result<boost::json::value> readJson(std::string_view text, std::string_view what) {
  json::parse_options options;
  options.max_depth = kMaxJsonReaderDepth;
  try {
    json::basic_parser<StrictHandler> parser{options};
    error_code ec;
    // The false says that no more text follows, so a document cut short is an error and not a
    // pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) ec = json::error::extra_data;
    if (auto& repeated = parser.handler().repeated) {
      return std::unexpected(Error{*repeated + ": given twice", nullptr});
    }
    if (ec) {
      return std::unexpected(
          Error{std::string{what} + " must be valid JSON: " + ec.message(), nullptr});
    }
    return parser.handler().stack.release();
  } catch (const std::exception& e) {
    // Only allocation can fail here.
    return std::unexpected(Error{std::string{what} + ": " + e.what(), nullptr});
  }
}

Result<boost::json::object> readJsonObject(std::string_view text, std::string_view what,
                                           std::size_t maxBytes) {
  // Tested before parsing, so an oversized text is refused whether valid or not; exactly maxBytes
  // passes.
  if (text.size() > maxBytes)
    return std::unexpected(Error{std::string{what} + " too large", nullptr});
  auto value = readJson(text, what);
  if (!value) return std::unexpected(value.error());
  auto* object = value->if_object();
  if (!object) return std::unexpected(Error{std::string{what} + " must be an object", nullptr});
  // The pointer leads into the local value, so the object is moved out before that value is
  // destroyed.
  return std::move(*object);
}

}  // namespace ovela
