#pragma once
// One client connection of the portal: reads requests one at a time (so
// pipelined requests are answered in order), hands each to the server and
// writes the reply, keeping the connection alive while both sides want it.
// A streaming route's body is read only as its handler asks for it, and a
// streamed reply is written as its producer goes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "portal/request.hpp"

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
  using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  struct StreamedBody;
  struct Framing;

  boost::asio::awaitable<void> run();
  // Reads the rest of a request whose body is wanted whole; false when the
  // connection must end (a refusal, if any, has been written).
  boost::asio::awaitable<bool> readWholeBody(HeaderParser& head, Request& req);
  boost::asio::awaitable<Result<std::size_t>> readPiece(StreamedBody& body, std::span<char> into);
  // False when the connection cannot go on after this reply.
  boost::asio::awaitable<bool> writeResponse(Response& res, const Request& req, bool& keepAlive);
  boost::asio::awaitable<bool> writeStreamed(Response& res, const Request& req, bool& keepAlive);
  boost::asio::awaitable<Result<void>> writePiece(Framing& framing, std::string_view bytes);
  boost::asio::awaitable<void> writeRaw(std::string text);
  // Closes after a reply to a request whose body was left unread: the
  // client may still be sending it, and closing with unread bytes would
  // reset the connection and could destroy the reply on its way.
  boost::asio::awaitable<void> lingeringClose();
  void setFeedStop(std::function<void()> stop);

  Server& server_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint remote_;
  std::string head_;  // a whole reply's header, kept for its capacity
  // Only touched on the connection's strand.
  bool idle_ = false;
  bool hijacked_ = false;

  std::mutex mu_;
  bool stopping_ = false;
  std::function<void()> feedStop_;
};

}  // namespace korvel::portal
