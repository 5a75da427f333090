// Systems whose kernel does not say who holds the other end of a
// connection: every peer passes (the README says what protects the host
// there).
#include "platform/peer_owner.h"

namespace ovela {

const bool kPeerOwnerKnown = false;

Status peerIsOwnUser(int) { return {}; }

}  // namespace ovela
