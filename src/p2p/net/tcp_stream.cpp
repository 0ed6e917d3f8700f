/*
 * Passes stream calls straight to a TCP socket and hands failures back as error codes instead of
 * exceptions, so callers test the code after each co_await.
 */
#include "p2p/net/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace p2p::net {

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}

// executor_ is read from the member because the parameter has already been moved from; this needs
// socket_ declared first.
TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()) {
  ErrorCode ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<std::pair<ErrorCode, std::size_t>> TcpStream::ReadSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kUse);
  co_return std::pair{ec, n};
}

asio::awaitable<ErrorCode> TcpStream::Write(asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(socket_, buffer, kUse);
  co_return ec;
}

asio::awaitable<ErrorCode> TcpStream::CloseWrite() {
  ErrorCode ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void TcpStream::Reset() {
  ErrorCode ignored;
  // A second Reset finds the socket closed and returns here.
  if (!socket_.is_open()) return;
  // A zero linger time makes close send RST instead of an orderly FIN.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace p2p::net
