#include "p2p/protocols/kad/rendezvous.hpp"

#include "p2p/multiformats/multihash.hpp"

namespace p2p::kad {

namespace {

ByteView textBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// Providers are keyed by multihash, so the CID's version and codec leave no
// trace in the key.
Bytes RendezvousKey(std::string_view ns) { return multiformats::Sha256Multihash(textBytes(ns)); }

asio::awaitable<Result<void>> Advertise(Dht& dht, std::string ns) {
  Bytes key = RendezvousKey(ns);
  auto provided = co_await dht.Provide(key);
  if (!provided) co_return provided;
  std::weak_ptr<Dht> weak = dht.weak_from_this();
  dht.StartPeriodic("rendezvous " + ns, kRendezvousRenewInterval, [weak, key]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->Provide(key);
  });
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<PeerAddrs>>> FindPeers(Dht& dht, std::string ns, std::size_t max) {
  auto found = std::make_shared<std::vector<PeerAddrs>>();
  const PeerId self = dht.GetHost()->ID();
  // One more than max: we may be among the providers.
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await twice.
  std::function<void(const PeerAddrs&)> collect = [found, self, max](const PeerAddrs& peer) {
    if (peer.id != self && found->size() < max) found->push_back(peer);
  };
  auto searched = co_await dht.FindProviders(RendezvousKey(ns), max + 1, std::move(collect));
  if (!searched) co_return std::unexpected(std::move(searched.error()));
  co_return std::move(*found);
}

}  // namespace p2p::kad
