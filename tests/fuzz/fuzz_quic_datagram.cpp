// Hostile datagrams at a listening QUIC endpoint, over real loopback UDP from
// a few source addresses (two ports of one address, and two more addresses).
// Each datagram is raw bytes, or an Initial packet sealed with the keys any
// client can derive from its connection id, so that the frames inside (a
// ClientHello, ACKs, a CONNECTION_CLOSE) reach the server's handshake. A
// Retry the endpoint sends is remembered, so a later Initial can come back
// with its token. After each datagram the endpoint must keep its pending
// handshakes within bounds and send a source no more than three times what
// it got from it; after all of them it must still answer; once closed it
// must count no handshake and let go of every connection.
//
// The input is a list of records: a control byte, a 16-bit big-endian length
// and that many bytes of body. The control byte's bits:
//   0-1  the source socket
//   2    seal the body as the frames of an Initial packet (else send it raw)
//   3    send the datagram at its own size (else pad it to 1200 bytes)
//   4-5  sealed: which of four destination connection ids
//   6    sealed: come back with the Retry token this source got;
//        raw: put the connection id the server last chose for this source
//        after the first byte
//   7    sealed: the body starts with a token (a length byte, then its bytes)
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "p2p/net/quic/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using p2p::Bytes;
using p2p::ByteView;
using p2p::ErrorCode;
using p2p::fuzzing::Check;
using p2p::net::quic::Endpoint;
using p2p::net::quic::QuicConfig;
using udp = asio::ip::udp;

constexpr std::size_t kMaxDatagrams = 32;
constexpr std::size_t kMaxBodyBytes = 1400;
constexpr std::size_t kMinInitialBytes = 1200;
constexpr std::size_t kSources = 4;
// Before a client's address is proven a server may send it at most this many
// times what it received.
constexpr std::size_t kAmplificationFactor = 3;
constexpr std::size_t kMaxHandlersPerStep = 100'000;
constexpr std::size_t kTagBytes = 16;
constexpr std::uint8_t kLongHeader = 0x80;
constexpr auto kProbeWait = std::chrono::seconds(2);
constexpr auto kCloseWait = std::chrono::seconds(5);

constexpr std::uint8_t kSealed = 1 << 2;
constexpr std::uint8_t kExactSize = 1 << 3;
constexpr std::uint8_t kUseRetryOrAim = 1 << 6;
constexpr std::uint8_t kWithToken = 1 << 7;

// Small bounds, so that a few datagrams reach every limit and the Retry.
QuicConfig tightConfig() {
  QuicConfig config;
  config.maxPendingHandshakes = 6;
  config.maxPendingPerAddress = 3;
  config.retryAbove = 2;
  config.acceptBacklog = 2;
  return config;
}

const p2p::crypto::PrivateKey& identity() {
  static const auto key = p2p::crypto::PrivateKey::Ed25519FromSeed(Bytes(32, 7)).value();
  return key;
}

// The destination ids a sealed Initial may pick: three of the usual length
// and one of the longest allowed.
const Bytes& dcidChoice(int i) {
  static const std::array<Bytes, 4> ids = {
      Bytes{0xd1, 1, 2, 3, 4, 5, 6, 7},
      Bytes{0xd2, 1, 2, 3, 4, 5, 6, 7},
      Bytes{0xd3, 1, 2, 3, 4, 5, 6, 7},
      Bytes(20, 0xd4),
  };
  return ids[static_cast<std::size_t>(i)];
}

// ---- Initial packet protection, as every client derives it.

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes expandLabel(ByteView secret, std::string_view label, std::size_t length) {
  const std::string full = "tls13 " + std::string(label);
  Bytes info{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
             static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // no context
  info.push_back(1);  // the only block: every output here is at most 32 bytes
  Bytes out = hmacSha256(secret, info);
  out.resize(length);
  return out;
}

struct InitialKeys {
  Bytes key;
  Bytes iv;
  Bytes hp;
};

InitialKeys clientKeys(ByteView dcid) {
  static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const Bytes initial = hmacSha256(ByteView(kSalt, sizeof kSalt), dcid);
  const Bytes client = expandLabel(initial, "client in", 32);
  return {expandLabel(client, "quic key", 16), expandLabel(client, "quic iv", 12), expandLabel(client, "quic hp", 16)};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-GCM over plain with aad; the tag follows the ciphertext.
Bytes seal(const InitialKeys& keys, std::uint64_t pn, ByteView aad, ByteView plain) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(keys.iv.begin(), keys.iv.end(), nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[11 - static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + kTagBytes);
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plain.size()) == 1;
  Check(ok);
  return out;
}

std::array<std::uint8_t, 16> headerMask(const InitialKeys& keys, const std::uint8_t* sample) {
  std::array<std::uint8_t, 16> mask{};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), mask.data(), &len, sample, static_cast<int>(mask.size())) == 1;
  Check(ok);
  return mask;
}

void appendVarint(Bytes& out, std::size_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

// A client Initial carrying frames, padded with PADDING frames to fill a
// datagram of 1200 bytes unless exact.
Bytes initialPacket(ByteView dcid, ByteView scid, ByteView token, std::uint32_t pn, ByteView frames, bool exact) {
  constexpr std::size_t kPnBytes = 4;
  Bytes header{static_cast<std::uint8_t>(0xc0 | (kPnBytes - 1)), 0, 0, 0, 1};  // long header, Initial, version 1
  header.push_back(static_cast<std::uint8_t>(dcid.size()));
  header.insert(header.end(), dcid.begin(), dcid.end());
  header.push_back(static_cast<std::uint8_t>(scid.size()));
  header.insert(header.end(), scid.begin(), scid.end());
  appendVarint(header, token.size());
  header.insert(header.end(), token.begin(), token.end());
  Bytes payload(frames.begin(), frames.end());
  const std::size_t fixed = header.size() + 2 + kPnBytes + kTagBytes;
  if (!exact && fixed + payload.size() < kMinInitialBytes) payload.resize(kMinInitialBytes - fixed, 0);
  const std::size_t length = kPnBytes + payload.size() + kTagBytes;
  header.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));  // always the two-byte form
  header.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pnOffset = header.size();
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));

  const InitialKeys keys = clientKeys(dcid);
  Bytes packet = header;
  const Bytes sealed = seal(keys, pn, header, payload);
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  const auto mask = headerMask(keys, packet.data() + pnOffset + kPnBytes);
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < kPnBytes; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

// ---- The clients.

struct Source {
  explicit Source(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  std::optional<Bytes> serverCid;  // the id the server last chose for us
  std::optional<Bytes> retryCid;   // where a Retry told us to go, with its token
  Bytes retryToken;
  std::size_t sent = 0;
  std::size_t received = 0;
};

udp::endpoint sourceAddress(std::size_t i) {
  static constexpr const char* kAddresses[kSources] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"};
  return udp::endpoint(asio::ip::make_address(kAddresses[i]), 0);
}

void openSocket(udp::socket& socket, const udp::endpoint& bind) {
  ErrorCode ec;
  socket.open(bind.protocol(), ec);
  if (!ec) socket.bind(bind, ec);
  if (!ec) socket.non_blocking(true, ec);
  Check(!ec);
}

// What a packet from the server teaches the client: the id the server chose,
// or where to come back with a Retry token. The long header's first bytes
// carry no protection.
void learn(Source& source, const std::uint8_t* p, std::size_t n) {
  if (n < 7 || (p[0] & kLongHeader) == 0) return;
  const std::uint32_t version = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
  if (version == 0) return;  // version negotiation
  std::size_t at = 5;
  at += 1 + p[at];
  if (at >= n) return;
  const std::size_t scidLen = p[at++];
  if (at + scidLen > n) return;
  Bytes scid(p + at, p + at + scidLen);
  at += scidLen;
  const int type = (p[0] >> 4) & 3;
  if (type == 3) {  // Retry: its token, then an integrity tag
    if (n < at + kTagBytes) return;
    source.retryCid = std::move(scid);
    source.retryToken.assign(p + at, p + n - kTagBytes);
  } else {
    source.serverCid = std::move(scid);
  }
}

void collect(Source& source) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    ErrorCode ec;
    udp::endpoint from;
    const std::size_t n = source.socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return;
    source.received += n;
    learn(source, buffer.data(), n);
  }
}

// Runs whatever is ready now: a datagram on loopback is queued at the
// endpoint before send returns, and the endpoint answers from its handler.
void settle(asio::io_context& io) {
  io.restart();
  for (std::size_t i = 0; i < kMaxHandlersPerStep && io.poll_one() > 0; ++i) {
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }
  ByteView take(std::size_t n) {
    n = std::min(n, left_);
    ByteView out(data_, n);
    data_ += n;
    left_ -= n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

Bytes sealedDatagram(Source& source, std::uint8_t control, ByteView body,
                     std::map<Bytes, std::uint32_t>& nextPn) {
  Bytes dcid = dcidChoice((control >> 4) & 3);
  Bytes token;
  if ((control & kUseRetryOrAim) && source.retryCid) {
    dcid = *source.retryCid;
    token = source.retryToken;
  } else if ((control & kWithToken) && !body.empty()) {
    const std::size_t n = std::min<std::size_t>(body[0], body.size() - 1);
    token.assign(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    body = body.subspan(1 + n);
  }
  // One id for every client: a ClientHello names it among its transport
  // parameters, so a seed's hello fits whatever source sends it.
  static const Bytes scid{0x5c, 1, 2, 3, 4, 5, 6, 7};
  const std::uint32_t pn = nextPn[dcid]++;
  return initialPacket(dcid, scid, token, pn, body, (control & kExactSize) != 0);
}

Bytes rawDatagram(const Source& source, std::uint8_t control, ByteView body) {
  Bytes out(body.begin(), body.end());
  if ((control & kUseRetryOrAim) && source.serverCid && !out.empty()) {
    // Aimed at a live connection: a long header with version 1 and the id,
    // or a short header with the id; the rest of the body follows.
    const Bytes& cid = *source.serverCid;
    Bytes aimed;
    if (out[0] & kLongHeader) {
      aimed = {static_cast<std::uint8_t>(out[0] | 0x40), 0, 0, 0, 1, static_cast<std::uint8_t>(cid.size())};
    } else {
      aimed = {static_cast<std::uint8_t>((out[0] & 0x7f) | 0x40)};
    }
    aimed.insert(aimed.end(), cid.begin(), cid.end());
    aimed.insert(aimed.end(), out.begin() + 1, out.end());
    out = std::move(aimed);
  }
  if (!(control & kExactSize) && out.size() < kMinInitialBytes) out.resize(kMinInitialBytes, 0);
  return out;
}

// A long header with a version nobody speaks: a listening endpoint answers
// with the versions it does.
bool answersVersionNegotiation(asio::io_context& io, const udp::endpoint& to) {
  udp::socket probe(io);
  openSocket(probe, sourceAddress(0));
  Bytes packet{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 0xee, 1, 2, 3, 4, 5, 6, 7, 8, 0xef, 1, 2, 3, 4, 5, 6, 7};
  packet.resize(kMinInitialBytes, 0);
  ErrorCode ec;
  probe.send_to(asio::buffer(packet), to, 0, ec);
  Check(!ec);
  const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
  std::vector<std::uint8_t> buffer(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    settle(io);
    udp::endpoint from;
    const std::size_t n = probe.receive_from(asio::buffer(buffer), from, 0, ec);
    if (!ec) return n >= 5 && (buffer[0] & kLongHeader) && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0 &&
                    buffer[4] == 0;
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QuicConfig config = tightConfig();
  asio::io_context io;
  auto opened = Endpoint::Open(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), identity(), true, config);
  Check(opened.has_value());
  std::shared_ptr<Endpoint> endpoint = std::move(*opened);
  const std::weak_ptr<Endpoint> watch = endpoint;
  const udp::endpoint target = endpoint->LocalEndpoint();

  std::vector<std::unique_ptr<Source>> sources;
  for (std::size_t i = 0; i < kSources; ++i) {
    sources.push_back(std::make_unique<Source>(io));
    openSocket(sources.back()->socket, sourceAddress(i));
  }
  std::map<Bytes, std::uint32_t> nextPn;

  Input input(data, size);
  for (std::size_t count = 0; count < kMaxDatagrams && !input.empty(); ++count) {
    const std::uint8_t control = input.byte();
    std::size_t length = std::size_t{input.byte()} << 8;
    length |= input.byte();
    const ByteView body = input.take(std::min(length, kMaxBodyBytes));
    const std::size_t index = control & (kSources - 1);
    Source& source = *sources[index];
    const Bytes datagram =
        (control & kSealed) ? sealedDatagram(source, control, body, nextPn) : rawDatagram(source, control, body);
    if (datagram.empty()) continue;

    ErrorCode ec;
    source.socket.send_to(asio::buffer(datagram), target, 0, ec);
    Check(!ec);
    source.sent += datagram.size();
    settle(io);
    for (auto& s : sources) {
      collect(*s);
      Check(s->received <= kAmplificationFactor * s->sent);
    }
    Check(endpoint->PendingHandshakes() <= config.maxPendingHandshakes);
  }

  Check(answersVersionNegotiation(io, target));

  endpoint->Close();
  io.restart();
  io.run_for(kCloseWait);
  Check(endpoint->PendingHandshakes() == 0);
  endpoint.reset();
  Check(watch.expired());  // no connection still holds the endpoint
  return 0;
}
