/*
 * Picks the processor's name from the compiler's predefined macros and writes the build's facts as
 * one line of JSON.
 */
#include "platform/platform.h"

#include <cstdio>
#include <map>

#include "base/json_writer.h"

namespace ovela {

std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string infoRecord() {
  // std::map keeps the members in the byte order of their names.
  const std::map<std::string_view, std::string> members{
      {"desktop", "true"},
      {"os", jsonString(osName())},
      {"arch", jsonString(archName())},
      {"version", jsonString(OVELA_VERSION)},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // Size 1 means only the brace is there: arch, first in byte order, gets no comma, while
    // desktop, os and version do.
    if (out.size() > 1) out += ',';
    out += jsonString(name);
    out += ':';
    // Already JSON text, so it is not quoted again.
    out += value;
  }
  out += "}\n";
  return out;
}

}  // namespace ovela
