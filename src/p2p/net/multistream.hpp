#pragma once
// multistream-select: how two peers agree on the protocol a connection or
// stream speaks. Every message is a varint length, then UTF-8 text ending in
// '\n' (counted in the length). The dialer sends the header and its first
// proposal together; the listener sends its header at once, then echoes a
// proposal it supports or answers "na". After agreement the stream carries
// the chosen protocol, so negotiation never reads past its last message.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::net {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNotAvailable = "na";
inline constexpr std::string_view kMultistreamList = "ls";

// Bound on one message, length prefix excluded and '\n' included.
inline constexpr std::size_t kMaxMultistreamMessageBytes = 1024;
// Bound on an "ls" answer, which nests one message per protocol.
inline constexpr std::size_t kMaxMultistreamListBytes = 64 * 1024;
// Proposals (and "ls" requests) a listener answers before giving up.
inline constexpr std::size_t kMaxMultistreamProposals = 64;

// A protocol id we can send or accept: non-empty valid UTF-8 without '\n'
// that fits in one message.
bool IsValidProtocolId(std::string_view id);

// One message: varint length, text, '\n'. The text must not contain '\n'
// unless it is a nested list (EncodeMultistreamList); its size is the
// caller's to bound.
void AppendMultistreamMessage(Bytes& out, std::string_view text);
// The "ls" answer: one message whose body is one message per protocol.
// Protocols that are not valid ids are left out, and so are the ones that
// would take the answer past kMaxMultistreamListBytes.
Bytes EncodeMultistreamList(std::span<const std::string> protocols);

// Sans-I/O decoding of one message at the start of input.
struct MultistreamDecode {
  // Non-zero: the message is incomplete and exactly this many more bytes
  // are needed before anything can be decided. Reading no more than this
  // keeps the bytes after the message in the stream.
  std::size_t moreBytes = 0;
  std::size_t size = 0;  // bytes of input the message took, once complete
  std::string body;      // the text without its final '\n', once complete
};
// Fails on a bad length prefix, a length of zero or above maxBytes, and a
// message that does not end in '\n'. The body is not checked further.
Result<MultistreamDecode> DecodeMultistreamMessage(ByteView input, std::size_t maxBytes = kMaxMultistreamMessageBytes);
// The protocols in the body of an "ls" answer; each must be a valid id.
Result<std::vector<std::string>> DecodeMultistreamList(std::string_view body);

// Dialer side: proposes protocols in order until the listener accepts one.
// Returns the agreed protocol; any failure leaves the stream unusable.
asio::awaitable<Result<std::string>> SelectOneOf(ByteStream& stream, std::span<const std::string> protocols);

// Listener side: answers proposals until one is supported, and returns it.
// listProtocols, when given, answers "ls"; without it "ls" gets "na".
asio::awaitable<Result<std::string>> Negotiate(ByteStream& stream, std::function<bool(std::string_view)> supports,
                                               std::function<std::vector<std::string>()> listProtocols = {});

}  // namespace p2p::net
