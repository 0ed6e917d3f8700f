/*
 * Turns a byte stream into JSON values, one per line, and back. FrameReader appends each read to
 * buffer_ until a line feed or the stream's end closes a frame, then parses the text and removes
 * it, so bytes already read past it wait for the next readMsg or TakeBuffered. Failures come back
 * as Results.
 */
#include "service/frames.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/json.hpp"

namespace korvel::service {
namespace asio = boost::asio;
namespace {

// The frame text is the line without its end; a carriage return right before
// the line feed belongs to the end.
std::string_view frameText(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<boost::json::value> decodeFrame(std::string_view text) {
  util::ParseLimits limits;
  // The size was already held to max by readMsg, so this limit is set just above the text and
  // nesting is what remains to be bounded.
  limits.maxBytes = text.size() + 1;
  limits.maxDepth = kMaxFrameDepth;
  auto v = util::ParseJSON(text, limits);
  if (!v) return Fail(v.error());
  return std::move(*v);
}

}  // namespace

asio::awaitable<Result<boost::json::value>> FrameReader::readMsg(std::size_t max) {
  std::size_t scanned = 0;
  std::string piece(readBytes_, '\0');
  while (true) {
    auto nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      auto text = frameText(std::string_view(buffer_).substr(0, nl));
      if (text.size() > max) co_return Fail(kFrameTooBig);
      auto value = decodeFrame(text);
      buffer_.erase(0, nl + 1);
      co_return value;
    }
    // The next search starts at the new bytes, as those before hold no line feed. With max 10,
    // eleven bytes pass only when the last is '\r'.
    scanned = buffer_.size();
    // Without its line end yet, the text may still lose one trailing '\r'.
    bool tooLong = buffer_.size() > max + 1 || (buffer_.size() == max + 1 && buffer_.back() != '\r');
    if (tooLong) co_return Fail(kFrameTooBig);
    auto [ec, n] = co_await stream_.ReadSome(asio::buffer(piece));
    if (ec == asio::error::eof && !buffer_.empty()) {
      auto text = frameText(buffer_);
      if (text.size() > max) co_return Fail(kFrameTooBig);
      auto value = decodeFrame(text);
      // No more bytes can follow, so a further readMsg meets the end with an empty buffer and
      // fails as Unavailable.
      buffer_.clear();
      co_return value;
    }
    if (ec) co_return Fail(ec.message(), ErrorKind::Unavailable);
    buffer_.append(piece.data(), n);
  }
}

std::string FrameReader::TakeBuffered() { return std::exchange(buffer_, {}); }

asio::awaitable<Result<void>> writeMsg(p2p::ByteStream& stream, const boost::json::value& value) {
  std::string frame = util::WriteCompact(value);
  frame.push_back('\n');
  auto ec = co_await stream.Write(asio::buffer(frame));
  if (ec) co_return Fail(ec.message(), ErrorKind::Unavailable);
  co_return Result<void>{};
}

}  // namespace korvel::service
