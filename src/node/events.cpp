/*
 * Fans events out to subscriber queues. One mutex guards the set of queues, so Emit never meets a
 * queue that Unsubscribe or CloseAll is halfway through removing.
 */
#include "node/events.hpp"

#include <boost/json.hpp>

namespace korvel::node {

boost::json::value ToJSON(const Event& e) {
  boost::json::object o;
  o["type"] = e.Type;
  o["data"] = e.Data;
  return o;
}

std::shared_ptr<EventQueue> EventBus::Subscribe() {
  auto queue = std::make_shared<EventQueue>(executor_, kEventQueueCapacity);
  std::lock_guard lock(evMu_);
  subs_.insert(queue);
  return queue;
}

void EventBus::Unsubscribe(const std::shared_ptr<EventQueue>& queue) {
  std::lock_guard lock(evMu_);
  // After CloseAll has emptied the set, erase finds nothing, and a late Unsubscribe does not close
  // the queue again.
  if (subs_.erase(queue) > 0) queue->close();
}

void EventBus::Emit(const std::string& type, const boost::json::value& data) {
  std::lock_guard lock(evMu_);
  for (const auto& queue : subs_) queue->try_send(boost::system::error_code{}, Event{type, data});
}

void EventBus::CloseAll() {
  std::lock_guard lock(evMu_);
  for (const auto& queue : subs_) queue->close();
  subs_.clear();
}

}  // namespace korvel::node
