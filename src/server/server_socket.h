// The socket and timer types of the server's connections. Each connection
// lives on one single-threaded context, so its socket and timers name that
// context's executor itself: no type-erased executor and no strand.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace ovela::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

// What one read of a connection asks for while no body is being read.
inline constexpr std::size_t kReadChunk = 4096;

}  // namespace ovela::server
