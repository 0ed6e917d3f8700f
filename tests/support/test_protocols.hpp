/*
 * Serves four small stream protocols for tests and builds the data that both ends compare.
 * ServeTestProtocols registers one coroutine per protocol name, and each handler keeps its state
 * in its own frame. Source and abort send bytes through WritePattern, while PatternDigest hashes
 * the same sequence locally, so a test can check a large transfer without storing it.
 */
#pragma once
// Test protocols every stack under test serves, byte for byte what the js
// test peer (tests/interop/peer.mjs) speaks: echo, sink, source, abort, and
// the shared test pattern.
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "p2p/host.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p::testing {

inline const std::string kEchoProtocol = "/korvel-test/echo/1.0.0";
inline const std::string kSinkProtocol = "/korvel-test/sink/1.0.0";
inline const std::string kSourceProtocol = "/korvel-test/source/1.0.0";
inline const std::string kAbortProtocol = "/korvel-test/abort/1.0.0";

// AES-128-CTR keystream with an all-zero key and counter block.
class Pattern {
 public:
  Pattern() : ctx_(EVP_CIPHER_CTX_new()) {
    unsigned char zero[16] = {};
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, zero, zero);
  }
  ~Pattern() { EVP_CIPHER_CTX_free(ctx_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  // Encrypting zeros in counter mode yields the keystream itself. The context remembers its
  // position, even inside a block, so two calls for 10 bytes give the same output as one call for
  // 20.
  void Next(std::uint8_t* out, std::size_t n) {
    static const std::uint8_t zeros[1 << 16] = {};
    while (n > 0) {
      // Capping at the size of zeros also keeps the cast to int in range: 100000 bytes go out as
      // 65536 and then 34464.
      int chunk = static_cast<int>(std::min<std::size_t>(n, sizeof zeros)), len = 0;
      EVP_EncryptUpdate(ctx_, out, &len, zeros, chunk);
      out += chunk;
      n -= static_cast<std::size_t>(chunk);
    }
  }

 private:
  // Owned and freed by the destructor, which is why copying is deleted: two owners would free it
  // twice.
  EVP_CIPHER_CTX* ctx_;
};

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalises the context, so call it once, after the last Update.
  std::string HexDigest() {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(hex[d[i] >> 4]);
      out.push_back(hex[d[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Must generate the same bytes as WritePattern for the same size; the buffer only bounds memory
// and does not affect the digest.
inline std::string PatternDigest(std::size_t bytes) {
  Pattern p;
  Sha256Stream h;
  std::vector<std::uint8_t> buf(1 << 20);
  while (bytes > 0) {
    std::size_t n = std::min(bytes, buf.size());
    p.Next(buf.data(), n);
    h.Update(buf.data(), n);
    bytes -= n;
  }
  return h.HexDigest();
}

// Reads one '\n'-terminated line (byte by byte: what follows is not ours).
inline asio::awaitable<std::optional<std::string>> ReadLine(p2p::ByteStream& s, std::size_t max = 1 << 20) {
  std::string line;
  char c;
  // The limit is tested before the newline is read, so with max 3 "ab\n" is returned but "abc\n"
  // gives nullopt.
  while (line.size() < max) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(&c, 1));
    // A last line without a newline still counts; nullopt here means that nothing came before the
    // end.
    if (ec) co_return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') co_return line;
    line.push_back(c);
  }
  co_return std::nullopt;
}

// Everything the stream carries until its end.
inline asio::awaitable<std::string> ReadAll(p2p::ByteStream& s) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    if (ec) co_return out;
    out.append(buf.data(), n);
  }
}

inline asio::awaitable<void> ServeEcho(net::IncomingStream in) {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await in.stream->ReadSome(asio::buffer(buf));
    if (ec) break;
    // The write must finish before the next read reuses buf.
    const auto writeEc = co_await in.stream->Write(asio::buffer(buf.data(), n));
    if (writeEc) co_return;
  }
  co_await in.stream->CloseWrite();
}

// Replies only once reading ends, so a client must close its write side before it waits for the
// summary line.
inline asio::awaitable<void> ServeSink(net::IncomingStream in) {
  Sha256Stream h;
  std::size_t total = 0;
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto [ec, n] = co_await in.stream->ReadSome(asio::buffer(buf));
    if (ec) break;
    h.Update(buf.data(), n);
    total += n;
  }
  std::string reply = boost::json::serialize(boost::json::object{{"bytes", total}, {"sha256", h.HexDigest()}}) + "\n";
  co_await in.stream->Write(asio::buffer(reply));
  co_await in.stream->CloseWrite();
}

inline asio::awaitable<void> WritePattern(p2p::ByteStream& s, std::size_t bytes) {
  // A new Pattern per call makes every transfer start at the beginning of the sequence.
  Pattern p;
  std::vector<std::uint8_t> buf(1 << 20);
  while (bytes > 0) {
    std::size_t n = std::min(bytes, buf.size());
    p.Next(buf.data(), n);
    const auto ec = co_await s.Write(asio::buffer(buf.data(), n));
    if (ec) co_return;
    bytes -= n;
  }
}

inline asio::awaitable<void> ServeSource(net::IncomingStream in) {
  auto line = co_await ReadLine(*in.stream);
  // Without a request line there is no size to serve, so the peer gets a reset instead of an empty
  // but orderly end.
  if (!line) co_return in.stream->Reset();
  auto request = boost::json::parse(*line);
  co_await WritePattern(*in.stream, static_cast<std::size_t>(request.at("bytes").to_number<std::int64_t>()));
  co_await in.stream->CloseWrite();
}

inline asio::awaitable<void> ServeAbort(net::IncomingStream in) {
  // The line only triggers the handler; its content is ignored.
  co_await ReadLine(*in.stream);
  co_await WritePattern(*in.stream, 4096);
  // The pause gives the pattern bytes time to reach the peer before the reset cuts the stream.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  in.stream->Reset();
}

inline void ServeTestProtocols(Host& host) {
  host.SetStreamHandler(kEchoProtocol, ServeEcho);
  host.SetStreamHandler(kSinkProtocol, ServeSink);
  host.SetStreamHandler(kSourceProtocol, ServeSource);
  host.SetStreamHandler(kAbortProtocol, ServeAbort);
}

}  // namespace p2p::testing
