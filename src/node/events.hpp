#pragma once
// The live event bus that feeds the portal. Publishing never blocks: each
// subscriber has a queue of 64 events, and a full queue misses the event.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace korvel::node {

struct Event {
  std::string Type;         // "type"
  boost::json::value Data;  // "data"
};

boost::json::value ToJSON(const Event& e);

// Readers co_await async_receive; after Unsubscribe it reports the end
// (boost::asio::experimental::error::channel_closed).
using EventQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

inline constexpr std::size_t kEventQueueCapacity = 64;

class EventBus {
 public:
  explicit EventBus(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::shared_ptr<EventQueue> Subscribe();
  // Closes a registered queue once; unknown queues are ignored.
  void Unsubscribe(const std::shared_ptr<EventQueue>& queue);
  void Emit(const std::string& type, const boost::json::value& data);
  // Closes every queue (the node is going away).
  void CloseAll();

 private:
  boost::asio::any_io_executor executor_;
  std::mutex evMu_;
  std::set<std::shared_ptr<EventQueue>> subs_;
};

}  // namespace korvel::node
