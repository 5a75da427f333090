// The instance record: what the host that owns a state folder tells later
// launches about itself, in the file kInstanceRecordName of that folder.
// Three lines of "name=value", in this order:
//   url=http://127.0.0.1:40123/
//   pid=4242
//   port=40123
// The record stays after the host has ended: its port is the one the next
// host tries first, and its process id tells that no host is behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovela {

inline constexpr std::string_view kInstanceRecordName = "instance.record";

struct InstanceRecord {
  std::string url;
  std::int64_t pid = 0;
  std::uint16_t port = 0;

  bool operator==(const InstanceRecord&) const = default;
};

// The record of a host on the loopback address 127.0.0.1.
InstanceRecord loopbackRecord(std::int64_t pid, std::uint16_t port);

std::string formatInstanceRecord(const InstanceRecord& record);

// The record in `text`, or nullopt when it is not one: each of the three
// names exactly once (other lines are passed over), a pid and a port from 1
// up (the port at most 65535) in decimal digits, and the URL that the port
// gives on 127.0.0.1. A launch only ever opens or asks such a URL.
std::optional<InstanceRecord> parseInstanceRecord(std::string_view text);

}  // namespace ovela
