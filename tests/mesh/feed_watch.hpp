// A node's live feed (/api/ws), read on a thread of its own while the object
// lives, so that a test can look back at every event the node pushed.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mesh/korvel_node.hpp"

namespace korvel::testing {

class FeedWatch {
 public:
  explicit FeedWatch(const Korvel& k) : ws_(ioc_) {
    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(k.port)));
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [token = k.token](boost::beast::websocket::request_type& req) { req.set("X-Korvel-Token", token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(k.port), "/api/ws");
    reader_ = std::thread([this] {
      boost::beast::flat_buffer buffer;
      while (true) {
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        auto event = boost::json::parse(boost::beast::buffers_to_string(buffer.data()), ec);
        buffer.clear();
        std::lock_guard lock(mu_);
        if (!ec) events_.push_back(std::move(event));
      }
    });
  }
  FeedWatch(const FeedWatch&) = delete;
  FeedWatch& operator=(const FeedWatch&) = delete;
  ~FeedWatch() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }

  // The data of every event of this type so far, in arrival order; null for
  // an event that carries none, so that a caller sees it was there.
  std::vector<boost::json::value> Of(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<boost::json::value> out;
    for (const auto& e : events_) {
      if (!e.is_object()) continue;
      const auto* t = e.as_object().if_contains("type");
      if (!t || !t->is_string() || t->get_string() != type) continue;
      const auto* data = e.as_object().if_contains("data");
      out.push_back(data ? *data : boost::json::value());
    }
    return out;
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<boost::json::value> events_;
};

}  // namespace korvel::testing
