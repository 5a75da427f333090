#include "instance/instance_record.h"

#include <charconv>

namespace ovela {
namespace {

// Decimal digits only, no sign, from 1 up to `max`.
std::optional<std::int64_t> positiveNumber(std::string_view text, std::int64_t max) {
  if (text.empty() || text.size() > 19 || text.front() < '1' || text.front() > '9') {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::string loopbackUrl(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace

InstanceRecord loopbackRecord(std::int64_t pid, std::uint16_t port) {
  return {loopbackUrl(port), pid, port};
}

std::string formatInstanceRecord(const InstanceRecord& record) {
  return "url=" + record.url + "\npid=" + std::to_string(record.pid) +
         "\nport=" + std::to_string(record.port) + "\n";
}

std::optional<InstanceRecord> parseInstanceRecord(std::string_view text) {
  std::optional<std::string_view> url, pid, port;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    auto* slot = name == "url" ? &url : name == "pid" ? &pid : name == "port" ? &port : nullptr;
    if (!slot) continue;
    if (*slot) return std::nullopt;  // a name twice: which one would be meant?
    *slot = line.substr(eq + 1);
  }
  if (!url || !pid || !port) return std::nullopt;
  const auto pidValue = positiveNumber(*pid, INT32_MAX);
  const auto portValue = positiveNumber(*port, 65535);
  if (!pidValue || !portValue) return std::nullopt;
  InstanceRecord record = loopbackRecord(*pidValue, static_cast<std::uint16_t>(*portValue));
  if (*url != record.url) return std::nullopt;
  return record;
}

}  // namespace ovela
