#pragma once
// Node-to-node exchanges: one stream per question, carrying one compact JSON
// value per line ("frame") each way, read with a per-protocol size limit.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "p2p/stream.hpp"
#include "util/error.hpp"

namespace korvel::service {

inline constexpr const char* kFrameTooBig = "mensaje demasiado grande";

// Protocol ids and the request limits their servers apply.
namespace protocol {
inline constexpr const char* kChat = "/korvel/chat/1.0.0";
inline constexpr const char* kBlob = "/korvel/bloque/1.0.0";
inline constexpr const char* kCatalogue = "/korvel/catalogo/1.0.0";
inline constexpr const char* kNames = "/korvel/nombres/1.0.0";
inline constexpr const char* kWeb = "/korvel/web/1.0.0";
inline constexpr const char* kHTTP = "/korvel/http/1.0.0";
inline constexpr const char* kAI = "/korvel/ia/1.0.0";
inline constexpr const char* kMail = "/korvel/mail/1.0.0";
inline constexpr const char* kApps = "/korvel/apps/1.0.0";

inline constexpr std::size_t kAIRequestLimit = 4194304;
}  // namespace protocol

// Every exchange, either side, ends within this.
inline constexpr auto kStreamDeadline = std::chrono::seconds(60);
// How many bytes a server reads at a time.
inline constexpr std::size_t kServerReadBytes = 65536;
// How many bytes a client reads at a time.
inline constexpr std::size_t kClientReadBytes = 4096;
// JSON nesting accepted in a frame.
inline constexpr std::size_t kMaxFrameDepth = 64;

// Reads frames off one stream. What arrives after a frame stays buffered, for
// protocols that send raw bytes after their header frame.
class FrameReader {
 public:
  FrameReader(p2p::ByteStream& stream, std::size_t readBytes) : stream_(stream), readBytes_(readBytes) {}

  // One frame of at most `max` bytes without its line end ("\n" or "\r\n";
  // the stream's end also ends the last frame). Longer frames fail with
  // kFrameTooBig; read errors, end of stream before any byte included, come
  // back with the stream's own message.
  boost::asio::awaitable<Result<boost::json::value>> readMsg(std::size_t max);

  // The bytes read past the last frame, handed over.
  std::string TakeBuffered();

 private:
  p2p::ByteStream& stream_;
  std::size_t readBytes_;
  std::string buffer_;
};

// The compact JSON of value and a line feed, in one write.
boost::asio::awaitable<Result<void>> writeMsg(p2p::ByteStream& stream, const boost::json::value& value);

}  // namespace korvel::service
