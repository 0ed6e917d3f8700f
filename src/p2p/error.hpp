#pragma once
// Result type of the libp2p stack: a value or a message saying what was wrong.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Error {
  std::string message;
  // The stream or connection failed underneath, as opposed to the peer
  // sending something wrong: callers blame peers only for the latter.
  bool transport = false;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> FailTransport(std::string message) {
  return std::unexpected(Error{std::move(message), true});
}

}  // namespace p2p
