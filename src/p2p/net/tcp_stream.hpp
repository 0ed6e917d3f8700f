#pragma once
// A TCP socket as a ByteStream.
#include <boost/asio/ip/tcp.hpp>

#include "p2p/stream.hpp"

namespace p2p::net {

class TcpStream final : public ByteStream {
 public:
  // The socket's executor should be a strand: the connection's home.
  explicit TcpStream(asio::ip::tcp::socket socket);

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> CloseWrite() override;
  void Reset() override;
  asio::any_io_executor Executor() const override { return executor_; }

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
};

}  // namespace p2p::net
