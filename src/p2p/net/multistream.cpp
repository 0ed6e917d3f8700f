#include "p2p/net/multistream.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <optional>

#include "p2p/multiformats/varint.hpp"

namespace p2p::net {

namespace {

constexpr char kNewline = '\n';
constexpr std::uint8_t kVarintContinueBit = 0x80;

struct Utf8Lead {
  std::size_t extra;      // continuation bytes that follow
  std::uint32_t bits;     // value bits of the lead byte
  std::uint32_t minimum;  // smallest code point this length may carry
};

std::optional<Utf8Lead> utf8Lead(std::uint8_t lead) {
  if ((lead & 0xe0) == 0xc0) return Utf8Lead{1, lead & 0x1fu, 0x80};
  if ((lead & 0xf0) == 0xe0) return Utf8Lead{2, lead & 0x0fu, 0x800};
  if ((lead & 0xf8) == 0xf0) return Utf8Lead{3, lead & 0x07u, 0x10000};
  return std::nullopt;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const auto lead = utf8Lead(byte);
    if (!lead || text.size() - i <= lead->extra) return false;
    std::uint32_t point = lead->bits;
    for (std::size_t k = 1; k <= lead->extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3fu);
    }
    if (point < lead->minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += lead->extra + 1;
  }
  return true;
}

bool isLine(std::string_view text) { return text.find(kNewline) == std::string_view::npos && isValidUtf8(text); }

Bytes messageBytes(std::string_view text) {
  Bytes out;
  AppendMultistreamMessage(out, text);
  return out;
}

std::unexpected<Error> ioFailure(std::string_view what, const ErrorCode& ec) {
  return Fail(fmt::format("multistream: {}: {}", what, ec.message()));
}

// The size of a message on the wire, prefix included.
std::size_t messageSize(std::string_view text) { return multiformats::VarintSize(text.size() + 1) + text.size() + 1; }

const std::size_t kHeaderMessageBytes = messageSize(kMultistreamProtocol);

// Reads messages off a stream, as many bytes at a time as its owner knows to
// be negotiation: the rest of the message being read, and whatever the owner
// allowed ahead (the messages it expects next). A message then takes one read
// instead of one for its length and one for the rest, and nothing after the
// negotiation is ever taken from the stream.
class MessageReader {
 public:
  explicit MessageReader(ByteStream& stream) : stream_(stream) {}

  // The next n bytes after the messages handed out so far, buffered or not,
  // are negotiation.
  void AllowAhead(std::size_t n) { allowedEnd_ = begin_ + n; }

  asio::awaitable<Result<std::string>> Next(std::size_t maxBytes) {
    for (;;) {
      auto decoded = DecodeMultistreamMessage(ByteView(buffer_).subspan(begin_), maxBytes);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      if (decoded->moreBytes == 0) {
        begin_ += decoded->size;
        co_return std::move(decoded->body);
      }
      const std::size_t have = buffer_.size();
      const std::size_t want = std::max(decoded->moreBytes, allowedEnd_ > have ? allowedEnd_ - have : 0);
      buffer_.resize(have + want);
      const auto [ec, n] = co_await stream_.ReadSome(asio::buffer(buffer_.data() + have, want));
      buffer_.resize(have + n);
      if (ec) co_return ioFailure("read failed", ec);
    }
  }

  // Bytes read but not yet part of a message handed out.
  bool Buffered() const { return begin_ < buffer_.size(); }

  asio::awaitable<Result<std::string>> NextLine() {
    auto body = co_await Next(kMaxMultistreamMessageBytes);
    if (body && !isLine(*body)) co_return Fail("multistream: message is not one line of UTF-8 text");
    co_return body;
  }

  asio::awaitable<Result<void>> ExpectHeader() {
    auto header = co_await NextLine();
    if (!header) co_return std::unexpected(std::move(header.error()));
    if (*header != kMultistreamProtocol) co_return Fail("multistream: peer does not speak multistream");
    co_return Result<void>{};
  }

 private:
  ByteStream& stream_;
  Bytes buffer_;            // everything read from the stream
  std::size_t begin_ = 0;  // first byte not yet part of a message handed out
  std::size_t allowedEnd_ = 0;
};

asio::awaitable<Result<void>> writeBytes(ByteStream& stream, const Bytes& bytes) {
  const ErrorCode ec = co_await stream.Write(asio::buffer(bytes));
  if (ec) co_return ioFailure("write failed", ec);
  co_return Result<void>{};
}

bool isProposable(std::string_view protocol) {
  return IsValidProtocolId(protocol) && protocol != kMultistreamNotAvailable && protocol != kMultistreamList;
}

}  // namespace

bool IsValidProtocolId(std::string_view id) {
  return !id.empty() && id.size() < kMaxMultistreamMessageBytes && isLine(id);
}

void AppendMultistreamMessage(Bytes& out, std::string_view text) {
  multiformats::AppendVarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(static_cast<std::uint8_t>(kNewline));
}

Bytes EncodeMultistreamList(std::span<const std::string> protocols) {
  Bytes nested;
  for (const auto& protocol : protocols) {
    if (!IsValidProtocolId(protocol)) continue;
    const std::size_t size = multiformats::VarintSize(protocol.size() + 1) + protocol.size() + 1;
    // The answer's own final '\n' must fit as well.
    if (nested.size() + size + 1 > kMaxMultistreamListBytes) break;
    AppendMultistreamMessage(nested, protocol);
  }
  return messageBytes(std::string_view(reinterpret_cast<const char*>(nested.data()), nested.size()));
}

Result<MultistreamDecode> DecodeMultistreamMessage(ByteView input, std::size_t maxBytes) {
  // A prefix longer than the largest allowed length needs is refused before
  // the rest of it arrives.
  const std::size_t prefixLimit = multiformats::VarintSize(maxBytes);
  const auto prefixEnd = input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), prefixLimit));
  const bool prefixComplete =
      std::any_of(input.begin(), prefixEnd, [](std::uint8_t b) { return (b & kVarintContinueBit) == 0; });
  if (!prefixComplete) {
    if (input.size() >= prefixLimit) return Fail("multistream: message length above the limit");
    return MultistreamDecode{.moreBytes = 1, .size = 0, .body = {}};
  }
  auto length = multiformats::DecodeVarint(input);
  if (!length) return Fail("multistream: bad length prefix: " + length.error().message);
  if (length->value == 0) return Fail("multistream: empty message");
  if (length->value > maxBytes) {
    return Fail(fmt::format("multistream: message of {} bytes is above the limit of {}", length->value, maxBytes));
  }
  const std::size_t total = length->size + static_cast<std::size_t>(length->value);
  if (input.size() < total) return MultistreamDecode{.moreBytes = total - input.size(), .size = 0, .body = {}};
  if (input[total - 1] != kNewline) return Fail("multistream: message does not end in a newline");
  const auto* text = reinterpret_cast<const char*>(input.data());
  return MultistreamDecode{.moreBytes = 0, .size = total, .body = std::string(text + length->size, text + total - 1)};
}

Result<std::vector<std::string>> DecodeMultistreamList(std::string_view body) {
  std::vector<std::string> protocols;
  ByteView rest(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  while (!rest.empty()) {
    auto decoded = DecodeMultistreamMessage(rest);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (decoded->moreBytes != 0) return Fail("multistream: protocol list is truncated");
    if (!IsValidProtocolId(decoded->body)) return Fail("multistream: bad protocol id in list");
    protocols.push_back(std::move(decoded->body));
    rest = rest.subspan(decoded->size);
  }
  return protocols;
}

asio::awaitable<Result<std::string>> SelectOneOf(ByteStream& stream, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return Fail("multistream: no protocols to propose");
  if (!std::all_of(protocols.begin(), protocols.end(), isProposable)) {
    co_return Fail("multistream: cannot propose an invalid protocol id");
  }
  // Header and first proposal in one write: one round trip when it is taken.
  Bytes opening = messageBytes(kMultistreamProtocol);
  AppendMultistreamMessage(opening, protocols.front());
  if (auto sent = co_await writeBytes(stream, opening); !sent) co_return std::unexpected(sent.error());
  // The listener's header and the echo of the proposal are what may come,
  // and usually do in one piece. A "na" is shorter, and a listener sends
  // nothing after it before our next proposal; one that does has run ahead
  // into bytes we may have taken, and is refused rather than misread.
  MessageReader reader(stream);
  reader.AllowAhead(kHeaderMessageBytes + messageSize(protocols.front()));
  if (auto header = co_await reader.ExpectHeader(); !header) co_return std::unexpected(header.error());

  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      if (auto sent = co_await writeBytes(stream, messageBytes(protocols[i])); !sent) {
        co_return std::unexpected(sent.error());
      }
      reader.AllowAhead(messageSize(protocols[i]));
    }
    auto answer = co_await reader.NextLine();
    if (!answer) co_return answer;
    if (*answer == protocols[i]) co_return answer;
    if (*answer != kMultistreamNotAvailable) co_return Fail("multistream: unexpected answer to a proposal");
    if (reader.Buffered()) co_return Fail("multistream: listener sent more than its answer");
  }
  co_return Fail("multistream: no protocol in common");
}

asio::awaitable<Result<std::string>> Negotiate(ByteStream& stream, std::function<bool(std::string_view)> supports,
                                               std::function<std::vector<std::string>()> listProtocols) {
  // Our header goes out at once: a dialer waiting for it before proposing
  // must not deadlock with us waiting for its proposal.
  if (auto sent = co_await writeBytes(stream, messageBytes(kMultistreamProtocol)); !sent) {
    co_return std::unexpected(sent.error());
  }
  // The dialer's header is followed by at least one more message, so the
  // first byte after it may be read along.
  MessageReader reader(stream);
  reader.AllowAhead(kHeaderMessageBytes + 1);
  if (auto header = co_await reader.ExpectHeader(); !header) co_return std::unexpected(header.error());

  for (std::size_t round = 0; round < kMaxMultistreamProposals; ++round) {
    auto proposal = co_await reader.NextLine();
    if (!proposal) co_return proposal;
    const bool accepted = isProposable(*proposal) && supports(*proposal);
    Bytes reply;
    if (accepted) {
      reply = messageBytes(*proposal);
    } else if (*proposal == kMultistreamList && listProtocols) {
      reply = EncodeMultistreamList(listProtocols());
    } else {
      reply = messageBytes(kMultistreamNotAvailable);
    }
    if (auto sent = co_await writeBytes(stream, reply); !sent) co_return std::unexpected(sent.error());
    if (accepted) co_return proposal;
  }
  co_return Fail("multistream: too many proposals");
}

}  // namespace p2p::net
