/*
 * Counts the bytes of a request body against a limit while passing them through, and counts those
 * a response body has sent. The end of a request body or an error in it is remembered, so the
 * source is not asked again after either.
 */
#include "portal/stream_body.hpp"

#include <string>

namespace korvel::portal {

BodyReader::BodyReader(Source source, std::optional<std::uint64_t> contentLength, std::uint64_t maxBytes)
    : source_(std::move(source)), length_(contentLength), max_(maxBytes) {}

boost::asio::awaitable<Result<std::size_t>> BodyReader::Read(std::span<char> into) {
  if (failed_) co_return std::unexpected(*failed_);
  if (end_ || into.empty()) co_return 0;
  if (!source_) {
    end_ = true;
    co_return 0;
  }
  if (length_ && *length_ > max_) {
    tooLarge_ = true;
    failed_ = Error{std::string(kBodyTooLarge)};
    co_return std::unexpected(*failed_);
  }
  // One byte past the limit is enough to know the body is too long.
  const std::uint64_t room = max_ - read_;
  // With max_ 10, read_ 8 and a 64-byte buffer, room is 2 and the source may fill 3; a third byte
  // makes read_ 11 and fails below.
  if (room < into.size()) into = into.first(static_cast<std::size_t>(room) + 1);
  Result<std::size_t> got = co_await source_(into);
  if (!got) {
    failed_ = got.error();
    co_return std::unexpected(*failed_);
  }
  if (*got == 0) {
    end_ = true;
    co_return 0;
  }
  read_ += *got;
  if (read_ > max_) {
    tooLarge_ = true;
    failed_ = Error{std::string(kBodyTooLarge)};
    co_return std::unexpected(*failed_);
  }
  co_return *got;
}

boost::asio::awaitable<Result<void>> BodyWriter::Write(std::string_view bytes) {
  if (bytes.empty()) co_return Result<void>();
  Result<void> sent = co_await sink_(bytes);
  if (sent) written_ += bytes.size();
  co_return sent;
}

}  // namespace korvel::portal
