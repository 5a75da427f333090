// Windows and macOS: no lock and no record yet, so every launch starts a
// host as it always did, on a port that the system picks.
#include "instance/instance_lock.h"

namespace ovela {

struct InstanceClaim::Impl {};

std::string InstanceClaim::reserveListenAddress() { return "127.0.0.1:0"; }
Status InstanceClaim::publish() { return {}; }

InstanceClaim claimInstance(const std::string&, ClaimSettings) {
  return InstanceClaim{{nullptr, [](InstanceClaim::Impl*) {}}, std::nullopt, std::nullopt};
}

}  // namespace ovela
