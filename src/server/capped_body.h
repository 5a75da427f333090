// How the server reads a request's body: the body type it parses with, and
// the checks of a request's framing that Beast's parser leaves to its user.
// The body keeps the first kMaxRequestBodyBytes and reads the rest without
// keeping it, so that the connection stays in step with the client, and
// notes that it did. The request fuzzer parses with the same type and
// checks.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace ovela {

// The most a chunk-size line with its extensions, or the trailer fields,
// may take: as much as a whole head. Beast keeps each of them whole before
// it parses it, with no limit of its own.
inline constexpr std::size_t kMaxChunkFramingBytes = 64 * 1024;
// What a body reserves when its head announces a length: most bodies (the
// page's saves) fit, and a head alone makes the host hold no more.
inline constexpr std::size_t kReservedBodyBytes = 64 * 1024;

struct CappedBody {
  struct value_type {
    std::string data;
    // The body went on past kMaxRequestBodyBytes; `data` is its first part.
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        body_.data.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReservedBodyBytes)));
      }
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer piece = *it;
        total += piece.size();
        const std::size_t room = kMaxRequestBodyBytes - body_.data.size();
        if (piece.size() > room) body_.cut = true;
        body_.data.append(static_cast<const char*>(piece.data()), std::min(room, piece.size()));
      }
      ec = {};
      return total;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<CappedBody>;

// Why the body of a request whose head `parser` has just read cannot be
// told from what follows it: a Transfer-Encoding whose last coding is not
// chunked (RFC 9112, 6.3). Beast reads such a request as one without a
// body, so its body would be taken for the next request.
inline std::optional<std::string_view> transferCodingFault(const RequestParser& parser) {
  if (parser.chunked() || parser.get().count(http::field::transfer_encoding) == 0) {
    return std::nullopt;
  }
  return "bad request: Transfer-Encoding must end with chunked";
}

// Whether the bytes that wait unparsed while `parser` asks for more have
// outgrown `limit`: while a body is read, only a chunk line or the trailer
// fields pile up so.
inline bool chunkFramingOverflows(const RequestParser& parser, std::size_t waiting,
                                  std::size_t limit = kMaxChunkFramingBytes) {
  return parser.is_header_done() && !parser.is_done() && waiting >= limit;
}

inline constexpr std::string_view kChunkFramingTooLong =
    "bad request: chunk line or trailer fields over 64 KiB";

}  // namespace ovela
