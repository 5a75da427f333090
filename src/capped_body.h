// The body type with which the server reads requests: it keeps the first
// kMaxRequestBodyBytes and reads the rest without keeping it, so that the
// connection stays in step with the client. The request fuzzer parses with
// it too.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

#include "http_types.h"

namespace ovela {

struct CappedBody {
  struct value_type {
    std::string data;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        body_.data.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxRequestBodyBytes)));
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

}  // namespace ovela
