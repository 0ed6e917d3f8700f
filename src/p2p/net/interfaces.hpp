#pragma once
// The machine's own addresses, for turning "listening on every interface"
// into addresses peers can dial.
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::net {

// Every up interface address of the listen address's family, with its
// port, in place of an unspecified listen address (0.0.0.0, ::); other
// addresses are returned as they are.
std::vector<Multiaddr> ExpandListenAddr(const Multiaddr& listen);

}  // namespace p2p::net
