#pragma once
// A raw peer of our own stack, for what no korvel node would send: streams
// of any protocol with any bytes, and pubsub messages of any content.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "mesh/korvel_node.hpp"
#include "p2p/host.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "support/io_fixture.hpp"

namespace korvel::testing {

struct StreamEnd {
  std::string received;
  boost::system::error_code error;  // eof when the node closed cleanly
};

// Reads until the stream ends.
inline boost::asio::awaitable<StreamEnd> readToEnd(p2p::ByteStream& stream) {
  StreamEnd end;
  std::string piece(65536, '\0');
  while (true) {
    auto [ec, n] = co_await stream.ReadSome(boost::asio::buffer(piece));
    if (ec) {
      end.error = ec;
      co_return end;
    }
    end.received.append(piece.data(), n);
  }
}

// Sends bytes (whether or not the node lets them all in), ends our side and
// reads what comes back.
inline boost::asio::awaitable<StreamEnd> sendAndRead(p2p::ByteStream& stream, std::string bytes) {
  auto wrote = co_await stream.Write(boost::asio::buffer(bytes));
  if (!wrote) (void)co_await stream.CloseWrite();
  co_return co_await readToEnd(stream);
}

class RawPeer {
 public:
  RawPeer() {
    p2p::HostOptions ho;
    ho.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    auto h = p2p::Host::Create(io.ioc(), std::move(ho));
    if (!h) throw std::runtime_error(h.error().message);
    host = *h;
  }
  ~RawPeer() {
    sub.reset();
    topic.reset();
    if (ps) ps->Close();
    host->Close();
  }

  bool Connect(const Korvel& k) {
    auto full = p2p::Multiaddr::Parse(k.addr);
    if (!full) return false;
    auto id = full->PeerIdPart();
    if (!id) return false;
    p2p::PeerAddrs peer{*id, {full->Decapsulate(p2p::Multiaddr::Protocol::P2p)}};
    auto r = io.Run(host->Connect(std::move(peer), std::chrono::seconds(10)));
    return r.has_value();
  }
  p2p::ByteStreamPtr Open(const Korvel& k, const std::string& protocol) {
    auto id = p2p::PeerId::Parse(k.id);
    if (!id) return nullptr;
    std::vector<std::string> protocols = {protocol};
    auto r = io.Run(host->NewStream(*id, std::move(protocols), std::chrono::seconds(10)));
    if (!r) return nullptr;
    return std::move(r->stream);
  }

  // Joins a topic and waits until a node takes it into its mesh.
  bool JoinTopic(const std::string& name) {
    auto created = p2p::gossipsub::GossipSub::Create(host);
    if (!created) return false;
    ps = *created;
    auto joined = ps->Join(name);
    if (!joined) return false;
    topic = *joined;
    auto subscribed = topic->Subscribe();
    if (!subscribed) return false;
    sub = *subscribed;
    return until([&] { return !ps->MeshPeers(name).empty(); }, std::chrono::seconds(20), {});
  }
  void Publish(const std::string& text) {
    auto r = io.Run(topic->Publish(p2p::Bytes(text.begin(), text.end())));
    EXPECT_TRUE(r) << r.error().message;
  }
  std::string ID() const { return host->ID().ToBase58(); }

  p2p::testing::IoThreads io;
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::gossipsub::GossipSub> ps;
  std::shared_ptr<p2p::gossipsub::Topic> topic;
  std::shared_ptr<p2p::gossipsub::Subscription> sub;
};

}  // namespace korvel::testing
