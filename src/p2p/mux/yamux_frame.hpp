#pragma once
// The 12-byte header that starts every yamux frame, and its codec. Fields are
// big-endian: version, type, flags, stream id, length.
#include <array>
#include <cstddef>
#include <cstdint>

#include "p2p/error.hpp"

namespace p2p::mux {

inline constexpr std::size_t kFrameHeaderBytes = 12;
inline constexpr std::uint8_t kYamuxVersion = 0;
// The receive window both sides assume for every new stream.
inline constexpr std::uint32_t kDefaultWindowBytes = 256 * 1024;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Bits of FrameHeader::flags.
inline constexpr std::uint16_t kFlagSyn = 0x1;  // opens a stream; on a ping: a request
inline constexpr std::uint16_t kFlagAck = 0x2;  // accepts a stream; on a ping: the answer
inline constexpr std::uint16_t kFlagFin = 0x4;  // half-close
inline constexpr std::uint16_t kFlagRst = 0x8;  // abandons the stream

// The length of a GoAway frame.
enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;  // 0 for ping and go away
  // Data: body bytes that follow. Window update: credit added. Ping: opaque
  // value echoed back. Go away: a GoAwayCode.
  std::uint32_t length = 0;

  bool operator==(const FrameHeader&) const = default;
};

using EncodedFrameHeader = std::array<std::uint8_t, kFrameHeaderBytes>;

EncodedFrameHeader EncodeFrameHeader(const FrameHeader& header);
// Decodes the first kFrameHeaderBytes of bytes. Fails on shorter input, a
// version other than kYamuxVersion and an unknown type.
Result<FrameHeader> DecodeFrameHeader(ByteView bytes);

}  // namespace p2p::mux
