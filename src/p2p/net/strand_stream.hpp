#pragma once
// A stream that belongs to a connection's strand, made safe to use from any
// other executor: every operation runs on the home strand and the caller
// resumes on its own executor.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/stream.hpp"

namespace p2p::net {

class StrandStream final : public ByteStream {
 public:
  explicit StrandStream(ByteStreamPtr inner) : inner_(std::move(inner)), home_(inner_->Executor()) {}
  ~StrandStream() override {
    // The inner stream may only be touched, even destroyed, on its strand.
    asio::post(home_, [inner = std::move(inner_)]() mutable { inner.reset(); });
  }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    co_return co_await onHome(inner_->ReadSome(buffer));
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override {
    co_return co_await onHome(inner_->Write(buffer));
  }
  asio::awaitable<ErrorCode> CloseWrite() override {
    co_return co_await onHome(inner_->CloseWrite());
  }
  void Reset() override {
    asio::post(home_, [inner = inner_] { inner->Reset(); });
  }
  asio::any_io_executor Executor() const override { return home_; }

 private:
  // Runs op on the home strand. A cancelled caller resets the stream rather
  // than passing its cancellation signal across strands: Asio may deliver
  // such a signal after the operation finished and its state is gone.
  template <class T>
  asio::awaitable<T> onHome(asio::awaitable<T> op) {
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
      slot.assign([home = home_, inner = inner_](asio::cancellation_type) {
        asio::post(home, [inner] { inner->Reset(); });
      });
    }
    auto result = co_await asio::co_spawn(home_, std::move(op),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    co_return result;
  }

  std::shared_ptr<ByteStream> inner_;
  asio::any_io_executor home_;
};

}  // namespace p2p::net
