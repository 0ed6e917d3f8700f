#pragma once
// Bodies too big to hold in memory: the request body of a streaming route,
// read piece by piece as the handler asks for it, and a response body the
// handler writes piece by piece.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace korvel::portal {

inline constexpr std::string_view kBodyTooLarge = "cuerpo de la petición demasiado grande";

class BodyReader {
 public:
  // Up to into.size() bytes (into is never empty); 0 at the end of the body.
  using Source = std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<char> into)>;

  // No body at all: Read gives 0 at once.
  BodyReader() = default;
  BodyReader(Source source, std::optional<std::uint64_t> contentLength,
             std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());

  // Up to into.size() bytes (into must not be empty); 0 at the end of the
  // body. Fails for a body longer than the limit (kBodyTooLarge, found
  // before more than one byte past the limit is read), a malformed or cut
  // body, or a client that stalls; after a failure every call fails alike.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> into);

  // As the client declared it; nothing for a chunked body.
  std::optional<std::uint64_t> ContentLength() const { return length_; }
  std::uint64_t BytesRead() const { return read_; }
  // Read gave 0: the body was read to its end.
  bool AtEnd() const { return end_; }
  bool LimitExceeded() const { return tooLarge_; }

 private:
  Source source_;
  std::optional<std::uint64_t> length_;
  std::uint64_t max_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t read_ = 0;
  bool end_ = false;
  bool tooLarge_ = false;
  std::optional<Error> failed_;
};

class BodyWriter {
 public:
  using Sink = std::function<boost::asio::awaitable<Result<void>>(std::string_view bytes)>;
  explicit BodyWriter(Sink sink) : sink_(std::move(sink)) {}

  // The bytes are on their way to the client when this returns: nothing is
  // held back, so each event of a stream reaches the client as written.
  boost::asio::awaitable<Result<void>> Write(std::string_view bytes);
  std::uint64_t Written() const { return written_; }

 private:
  Sink sink_;
  std::uint64_t written_ = 0;
};

// Writes a response body; an error ends the connection, since the reply can
// no longer be completed.
using BodyProducer = std::function<boost::asio::awaitable<Result<void>>(BodyWriter&)>;

}  // namespace korvel::portal
