#pragma once
// Answers already worked out, shared by threads and bounded: when full, the
// oldest entry goes. For checks whose answer cannot change for the same
// input, such as a signature over the same bytes.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace p2p::crypto {

template <class Key, class Value, std::size_t Capacity>
class BoundedMemo {
 public:
  std::optional<Value> Find(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void Add(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    if (!entries_.insert_or_assign(key, std::move(value)).second) return;
    order_.push_back(key);
    if (order_.size() > Capacity) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, Value> entries_;
  std::deque<Key> order_;  // oldest first
};

}  // namespace p2p::crypto
