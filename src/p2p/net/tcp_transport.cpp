/*
 * Opens listening sockets, refuses accepted ones and makes outgoing connections, reporting
 * failures as values. Listening first tests the port with a socket that does not share it, then
 * opens the real one with sharing on. Dialling from a given local port turns on the same sharing,
 * so it can bind a port that a listener here already holds.
 */
#include "p2p/net/tcp_transport.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::net {
namespace {

constexpr int kListenBacklog = 512;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

std::string describe(const asio::ip::tcp::endpoint& ep, const ErrorCode& ec) {
  // The wording is fixed because the header promises this text, while ec.message() depends on the
  // platform.
  if (ec == asio::error::address_in_use)
    return "listen tcp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": address already in use";
  return "listen tcp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message();
}

// Sharing is only among our own sockets: a plain bind first tells whether
// anyone else holds the port.
ErrorCode probePort(asio::any_io_executor executor, const asio::ip::tcp::endpoint& ep) {
  // Port 0 lets the kernel pick a free port, so there is nothing to clash with.
  if (ep.port() == 0) return {};
  asio::ip::tcp::acceptor probe(executor);
  ErrorCode ec;
  probe.open(ep.protocol(), ec);
  if (ec) return ec;
  if (ep.address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
  // Without this, old connections in TIME_WAIT could make a free port look taken. ReusePort stays
  // off, so a live listener still makes bind fail.
  probe.set_option(asio::socket_base::reuse_address(true), ec);
  probe.bind(ep, ec);
  return ec;
}

}  // namespace

Result<asio::ip::tcp::acceptor> ListenTcp(asio::any_io_executor executor, const asio::ip::tcp::endpoint& endpoint) {
  if (auto ec = probePort(executor, endpoint)) return Fail(describe(endpoint, ec));
  asio::ip::tcp::acceptor acceptor(executor);
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.set_option(ReusePort(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return Fail(describe(endpoint, ec));
  return acceptor;
}

void RefuseTcp(asio::ip::tcp::socket socket) {
  ErrorCode ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

asio::awaitable<std::pair<ErrorCode, asio::ip::tcp::socket>> DialTcp(asio::any_io_executor executor,
                                                                      asio::ip::tcp::endpoint remote,
                                                                      std::optional<unsigned short> localPort) {
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  // If a connection from port 4001 to this remote is already up, a second one from 4001 clashes
  // and the code goes on to the attempt below; a refused connection is returned at once. A failed
  // open or bind also falls through.
  if (localPort) {
    asio::ip::tcp::socket socket(executor);
    ErrorCode ec;
    socket.open(remote.protocol(), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.set_option(ReusePort(true), ec);
    auto any = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                        : asio::ip::address(asio::ip::address_v6::any());
    if (!ec) socket.bind(asio::ip::tcp::endpoint(any, *localPort), ec);
    if (!ec) {
      auto [connectEc] = co_await socket.async_connect(remote, use);
      if (!connectEc) co_return std::pair{ErrorCode{}, std::move(socket)};
      // Only a clash over the shared port is worth another try from a fresh port.
      if (connectEc != asio::error::address_in_use && connectEc != boost::system::errc::address_not_available)
        co_return std::pair{connectEc, asio::ip::tcp::socket(executor)};
    }
  }
  asio::ip::tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(remote, use);
  co_return std::pair{ec, std::move(socket)};
}

}  // namespace p2p::net
