/*
 * Turns a FrameHeader into its 12 wire bytes and back, building each multi-byte field byte by byte
 * so the host's byte order does not matter.
 */
#include "p2p/mux/yamux_frame.hpp"

#include <fmt/format.h>

namespace p2p::mux {
namespace {

// Fills from the last byte back, so 0x1234 in two bytes becomes 12 34.
void putBigEndian(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint32_t getBigEndian(const std::uint8_t* in, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

EncodedFrameHeader EncodeFrameHeader(const FrameHeader& header) {
  EncodedFrameHeader out{};
  out[0] = kYamuxVersion;
  out[1] = static_cast<std::uint8_t>(header.type);
  putBigEndian(&out[2], header.flags, 2);
  putBigEndian(&out[4], header.streamId, 4);
  putBigEndian(&out[8], header.length, 4);
  return out;
}

Result<FrameHeader> DecodeFrameHeader(ByteView bytes) {
  if (bytes.size() < kFrameHeaderBytes) return Fail("yamux: truncated frame header");
  if (bytes[0] != kYamuxVersion) return Fail(fmt::format("yamux: unknown version {}", bytes[0]));
  // kGoAway is the highest type, so the cast below yields declared values only.
  if (bytes[1] > static_cast<std::uint8_t>(FrameType::kGoAway)) {
    return Fail(fmt::format("yamux: unknown frame type {}", bytes[1]));
  }
  // Flags, stream id and length are taken as they come; judging them is left to the caller.
  FrameHeader header;
  header.type = static_cast<FrameType>(bytes[1]);
  header.flags = static_cast<std::uint16_t>(getBigEndian(&bytes[2], 2));
  header.streamId = getBigEndian(&bytes[4], 4);
  header.length = getBigEndian(&bytes[8], 4);
  return header;
}

}  // namespace p2p::mux
