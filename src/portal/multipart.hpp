#pragma once
// multipart/form-data read as a stream: each part's headers, then its bytes
// in pieces, through a window of fixed size whatever the size of the body,
// so a file part can go straight to disk.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/stream_body.hpp"
#include "util/error.hpp"

namespace korvel::portal {

inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxParts = 10000;

struct PartHeader {
  std::string name;         // the form field's name
  std::string fileName;     // as sent, filename* before filename; "" for a part that is no file
  std::string contentType;  // "" when the part has none
  std::vector<std::pair<std::string, std::string>> headers;  // every header, in order, names as sent
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> BoundaryOf(std::string_view contentType);

class MultipartReader {
 public:
  // Reads from body, which must outlive the reader.
  MultipartReader(BodyReader& body, std::string_view boundary);

  // The headers of the next part, after skipping what is left of the
  // current one; nothing after the closing delimiter, once the rest of the
  // body has been read and dropped. A body cut short, without the
  // delimiter, with an oversized part header or too many parts fails; every
  // error stays, and body errors come through as they are.
  boost::asio::awaitable<Result<std::optional<PartHeader>>> Next();
  // Up to into.size() bytes of the current part (into must not be empty);
  // 0 at its end.
  boost::asio::awaitable<Result<std::size_t>> ReadPart(std::span<char> into);

 private:
  enum class State { Preamble, Part, AtDelimiter, Done };
  enum class Found { Part, Close, NotOne, NeedMore };
  struct Scan {
    std::size_t dataEnd = 0;   // the held bytes before it are part data
    bool atDelimiter = false;  // a delimiter starts at dataEnd
  };

  std::string_view held() const;
  Found classify(std::size_t at);
  Scan scan();
  boost::asio::awaitable<Result<bool>> fill();
  boost::asio::awaitable<Result<std::size_t>> readData(std::span<char> into, bool discard);
  boost::asio::awaitable<Result<std::optional<PartHeader>>> nextPart();
  boost::asio::awaitable<Result<PartHeader>> readHeaders();
  boost::asio::awaitable<Result<void>> drain();

  BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::vector<char> window_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool bodyEnded_ = false;
  State state_ = State::Preamble;
  // What classify found: the delimiter line's length, CRLF or "--" included.
  bool closing_ = false;
  std::size_t delimiterLine_ = 0;
  std::size_t parts_ = 0;
  std::optional<Scan> scanned_;
  std::optional<Error> failed_;
};

}  // namespace korvel::portal
