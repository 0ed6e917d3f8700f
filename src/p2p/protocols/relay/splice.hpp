#pragma once
// Joins two streams into one relayed circuit: bytes flow both ways until
// both sides end, and the whole circuit is reset when it outlives its
// duration or one direction carries more than its byte budget.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "p2p/stream.hpp"

namespace p2p::relay {

namespace asio = boost::asio;

struct SpliceLimits {
  std::chrono::steady_clock::duration duration{};  // zero: unbounded
  std::uint64_t dataBytes = 0;                     // per direction; zero: unbounded
  std::size_t bufferBytes = 16 * 1024;
};

class Splice : public std::enable_shared_from_this<Splice> {
 public:
  // `a` belongs to `strand`; `b` may be used from any executor.
  Splice(std::shared_ptr<p2p::ByteStream> a, std::shared_ptr<p2p::ByteStream> b, asio::any_io_executor strand);

  // Runs on `strand` until both directions are over.
  asio::awaitable<void> Run(SpliceLimits limits);
  // On `strand` only.
  void ResetBoth();
  // From any thread.
  void ResetFromAnywhere();

 private:
  asio::awaitable<void> pump(std::shared_ptr<p2p::ByteStream> from, std::shared_ptr<p2p::ByteStream> to,
                             SpliceLimits limits);

  std::shared_ptr<p2p::ByteStream> a_;
  std::shared_ptr<p2p::ByteStream> b_;
  asio::any_io_executor strand_;
  bool reset_ = false;
};

}  // namespace p2p::relay
