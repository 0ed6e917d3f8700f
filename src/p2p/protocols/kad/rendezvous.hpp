#pragma once
// Rendezvous over the DHT: peers meet under a namespace by providing, and
// looking up providers of, a key derived from the namespace's name.
#include <string>
#include <string_view>
#include <vector>

#include "p2p/protocols/kad/dht.hpp"

namespace p2p::kad {

// How often an advertisement is renewed while the DHT runs.
inline constexpr auto kRendezvousRenewInterval = std::chrono::hours(1);

// The provider key for a rendezvous namespace: the multihash bytes of CIDv1 raw sha2-256 over the namespace text.
Bytes RendezvousKey(std::string_view ns);
// Advertises us under ns now and renews it in the background until Close / Stop.
asio::awaitable<Result<void>> Advertise(Dht& dht, std::string ns);
// Peers advertised under ns (us excluded), at most max.
asio::awaitable<Result<std::vector<PeerAddrs>>> FindPeers(Dht& dht, std::string ns, std::size_t max);

}  // namespace p2p::kad
