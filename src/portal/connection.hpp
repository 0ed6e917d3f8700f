#pragma once
// One client connection of the portal: reads requests one at a time (so
// pipelined requests are answered in order), hands each to the server and
// writes the reply, keeping the connection alive while both sides want it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace korvel::portal {

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, boost::asio::ip::tcp::socket socket);
  void Start();
  // Thread-safe. A graceful stop ends an idle connection and a live feed
  // now and a busy one after its reply; a forced stop closes the socket.
  void Stop(bool force);

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> writeRaw(std::string text);
  void setFeedStop(std::function<void()> stop);

  Server& server_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint remote_;
  // Only touched on the connection's strand.
  bool idle_ = false;
  bool hijacked_ = false;

  std::mutex mu_;
  bool stopping_ = false;
  std::function<void()> feedStop_;
};

}  // namespace korvel::portal
