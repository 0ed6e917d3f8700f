#pragma once
// TCP listening and dialling. Listeners share their port with our outgoing
// connections (address and port reuse), so a peer sees our dials coming from
// the port it can dial back, which hole punching relies on.
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p::net {

// Binds and listens. A port held by any other socket fails with a message
// containing "address already in use", even though we allow reuse ourselves.
Result<asio::ip::tcp::acceptor> ListenTcp(asio::any_io_executor executor, const asio::ip::tcp::endpoint& endpoint);

// Turns an accepted connection away at once, with a reset: a flood of them
// then leaves no sockets waiting out TIME_WAIT on our side.
void RefuseTcp(asio::ip::tcp::socket socket);

// Connects from localPort when given (falling back to any port if that fails).
// The socket is created on executor (the new connection's strand).
asio::awaitable<std::pair<ErrorCode, asio::ip::tcp::socket>> DialTcp(asio::any_io_executor executor,
                                                                      asio::ip::tcp::endpoint remote,
                                                                      std::optional<unsigned short> localPort);

}  // namespace p2p::net
