/*
 * A bounded queue that gathers encoded RPCs and writes them to a stream in length-prefixed
 * batches. mu_ guards the queue, its byte count and the closed flag, and is released before every
 * co_await. Push, PushFront and Close change that state first and then signal wake_; Drain
 * rechecks the state after each wake, so a spurious signal only costs another pass.
 */
#include "p2p/protocols/gossipsub/outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/multiformats/varint.hpp"

namespace p2p::gossipsub {

namespace {

// Large enough to merge many small RPCs into one muxer frame, small enough
// not to hold a big copy.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

}  // namespace

Outbox::Outbox(asio::any_io_executor executor, std::size_t maxRpcs, std::size_t maxBytes)
    : maxRpcs_(maxRpcs), maxBytes_(maxBytes), wake_(std::move(executor), 1) {}

bool Outbox::Push(EncodedRpc rpc) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= maxRpcs_ || bytes_ + rpc->size() > maxBytes_) return false;
    bytes_ += rpc->size();
    queue_.push_back(std::move(rpc));
  }
  // The channel holds one signal. If it is full, a wake-up is already pending and this one can be
  // dropped.
  wake_.try_send(boost::system::error_code{});
  return true;
}

void Outbox::PushFront(EncodedRpc rpc) {
  {
    // Skips both limits, so the queue may exceed them; Push then refuses until Drain catches up.
    std::lock_guard lock(mu_);
    if (closed_) return;
    bytes_ += rpc->size();
    queue_.push_front(std::move(rpc));
  }
  wake_.try_send(boost::system::error_code{});
}

void Outbox::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    bytes_ = 0;
  }
  wake_.try_send(boost::system::error_code{});
}

std::size_t Outbox::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

asio::awaitable<p2p::ErrorCode> Outbox::Drain(p2p::ByteStream& stream) {
  while (true) {
    Bytes batch;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      // An empty batch takes any RPC, so one above 256 KiB goes out alone instead of blocking the
      // queue.
      while (!closed && !queue_.empty() && (batch.empty() || batch.size() + queue_.front()->size() <= kMaxBatchBytes)) {
        const EncodedRpc& rpc = queue_.front();
        multiformats::AppendVarint(batch, rpc->size());
        batch.insert(batch.end(), rpc->begin(), rpc->end());
        // Must precede pop_front, which destroys the element rpc refers to.
        bytes_ -= rpc->size();
        queue_.pop_front();
      }
    }
    if (closed) co_return p2p::ErrorCode(asio::error::operation_aborted);
    if (batch.empty()) {
      auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      continue;
    }
    const p2p::ErrorCode ec = co_await stream.Write(asio::buffer(batch));
    if (ec) co_return ec;
  }
}

}  // namespace p2p::gossipsub
