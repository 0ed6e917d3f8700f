#pragma once
// Coroutines on a bare io_context for the secure-channel tests: start one and
// keep its result, read a stream to its end, and the keys and bytes they use.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <random>

#include "p2p/crypto/keys.hpp"
#include "p2p/stream.hpp"

namespace p2p::testing {

// A host key that is the same on every run.
inline crypto::PrivateKey SeededKey(std::uint8_t seedByte) {
  return crypto::PrivateKey::Ed25519FromSeed(Bytes(32, seedByte)).value();
}

template <class T>
asio::awaitable<void> StoreResult(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs task on io; its result lands in out. (co_spawn's own result passing
// needs default-constructible results.)
template <class T>
void Start(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, StoreResult(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

inline void Start(asio::io_context& io, asio::awaitable<void> task, bool& done) {
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
}

struct ReadOutcome {
  Bytes data;
  ErrorCode error;  // what ended the reading
};

// Reads with a buffer of bufferBytes until the stream fails or ends.
inline asio::awaitable<ReadOutcome> ReadUntilError(ByteStream& stream, std::size_t bufferBytes) {
  ReadOutcome outcome;
  Bytes buffer(bufferBytes);
  for (;;) {
    auto [ec, n] = co_await stream.ReadSome(asio::buffer(buffer));
    if (ec) {
      outcome.error = ec;
      co_return outcome;
    }
    outcome.data.insert(outcome.data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

inline Bytes RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace p2p::testing
