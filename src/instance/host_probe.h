// Asks a port on 127.0.0.1 whether an Ovela host of this user serves there:
// one GET "/api/info" over a fresh connection, the whole exchange within a
// time limit, answered with 200 and an info record by a socket that a
// program of this user holds (peer_owner.h): another user's program on the
// port is no host to hand over to. Only the loopback address is ever asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ovela {

bool answersAsOvela(std::uint16_t port, std::chrono::milliseconds limit);

// Whether `body` has the shape of an info record, of this version of the
// host or another: one JSON object whose members include `desktop` with the
// value true and `arch`, `os` and `version` with string values.
bool isInfoRecord(std::string_view body);

}  // namespace ovela
