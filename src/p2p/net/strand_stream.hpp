#pragma once
// A stream that belongs to a connection's strand, made safe to use from any
// other executor: every operation runs on the home strand and the caller
// resumes on its own executor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/net/stream.hpp"

namespace p2p::net {

class StrandStream final : public ByteStream {
 public:
  explicit StrandStream(ByteStreamPtr inner) : inner_(std::move(inner)), home_(inner_->Executor()) {}
  ~StrandStream() override {
    // The inner stream may only be touched, even destroyed, on its strand.
    asio::post(home_, [inner = std::move(inner_)]() mutable { inner.reset(); });
  }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    co_return co_await asio::co_spawn(home_, inner_->ReadSome(buffer), asio::use_awaitable);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override {
    co_return co_await asio::co_spawn(home_, inner_->Write(buffer), asio::use_awaitable);
  }
  asio::awaitable<ErrorCode> CloseWrite() override {
    co_return co_await asio::co_spawn(home_, inner_->CloseWrite(), asio::use_awaitable);
  }
  void Reset() override {
    asio::post(home_, [inner = inner_] { inner->Reset(); });
  }
  asio::any_io_executor Executor() const override { return home_; }

 private:
  std::shared_ptr<ByteStream> inner_;
  asio::any_io_executor home_;
};

}  // namespace p2p::net
