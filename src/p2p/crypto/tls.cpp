#include "p2p/crypto/tls.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace p2p::crypto::tls {
namespace {

using p2p::ErrorCode;

// Reads from the raw stream go into a small buffer while traffic is light;
// a read that fills it grows it to hold whole records, and it shrinks back
// once reads are small again.
constexpr std::size_t kSmallReadBufferBytes = 4 * 1024;
constexpr std::size_t kLargeReadBufferBytes = 32 * 1024;
constexpr std::size_t kSmallReadBytes = kSmallReadBufferBytes / 2;
constexpr std::size_t kMaxRecordPlainBytes = 16 * 1024;
// Plaintext encrypted into one buffer and handed to the raw stream in one Write.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// Ciphertext waiting for the writer. Reads add to it only for the rare
// post-handshake answers (a key update); a peer that provokes more than this
// without our writing loses the connection.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
// Write buffers above this are released after a small write.
constexpr std::size_t kKeepWriteBufferBytes = 16 * 1024;

struct SessionFree {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionFree>;

ErrorCode protocolError() { return make_error_code(boost::system::errc::bad_message); }

bool wouldBlock(long long rc) { return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED; }

// GnuTLS runs over two in-memory buffers: pull takes from what the raw
// stream delivered, push appends to what the raw stream has yet to send. A
// GnuTLS call never waits; when it wants bytes that are not there it says
// so, and the coroutine reads some and calls again. One reader and one
// writer may run at once on the connection's strand; each GnuTLS call runs
// whole between suspensions, and only the writer (or the handshake) sends.
class TlsStream final : public p2p::ByteStream {
 public:
  explicit TlsStream(p2p::ByteStreamPtr raw) : raw_(std::move(raw)) {}

  Result<void> Init(Role role, std::shared_ptr<const Certificate> ours, std::optional<PeerId> expected) {
    gnutls_session_t session = nullptr;
    const unsigned flags = SessionFlags(role) | GNUTLS_NONBLOCK;
    if (const int rc = gnutls_init(&session, flags); rc != 0) {
      return Fail(fmt::format("tls handshake: session init failed: {}", gnutls_strerror(rc)));
    }
    session_.reset(session);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &TlsStream::push);
    gnutls_transport_set_pull_function(session, &TlsStream::pull);
    gnutls_transport_set_pull_timeout_function(session, &TlsStream::pullTimeout);
    gnutls_handshake_set_timeout(session, 0);  // callers bound the handshake
    auto verifier = ConfigureSession(session, role, std::move(ours), std::move(expected));
    if (!verifier) return Fail("tls handshake: " + verifier.error().message);
    verifier_ = std::move(*verifier);
    return {};
  }

  asio::awaitable<Result<VerifiedPeer>> Handshake() {
    for (;;) {
      const int rc = gnutls_handshake(session_.get());
      if (rc < 0 && !wouldBlock(rc) && gnutls_error_is_fatal(rc) != 0) co_return co_await fail(rc);
      const ErrorCode written = co_await flush();
      if (written) co_return FailTransport(fmt::format("tls handshake: write failed: {}", written.message()));
      if (rc == GNUTLS_E_SUCCESS) break;
      if (wouldBlock(rc)) {
        const ErrorCode read = co_await fill();
        if (read) co_return FailTransport(fmt::format("tls handshake: read failed: {}", read.message()));
      }
      // Otherwise a warning alert: go on.
    }
    if (!verifier_->Remote()) co_return Fail("tls handshake: the peer's certificate was never checked");
    co_return *verifier_->Remote();
  }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::pair{ErrorCode{}, std::size_t{0}};
    for (;;) {
      if (readError_) co_return std::pair{readError_, std::size_t{0}};
      const ssize_t n = gnutls_record_recv(session_.get(), buffer.data(), buffer.size());
      if (n > 0) co_return std::pair{ErrorCode{}, static_cast<std::size_t>(n)};
      if (n == 0 || (n == GNUTLS_E_PREMATURE_TERMINATION && inputEof_)) {
        // close_notify, or the raw stream ended between records without one:
        // the layers above frame their data and notice a cut.
        readError_ = asio::error::eof;
        continue;
      }
      if (wouldBlock(n)) {
        const ErrorCode ec = co_await fill();
        if (readError_) continue;  // reset while we waited
        if (ec) readError_ = ec;
        continue;
      }
      if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
      co_return std::pair{failBoth(protocolError()), std::size_t{0}};
    }
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      if (writeError_) co_return writeError_;
      for (std::size_t batched = 0; batched < kWriteBatchBytes && left > 0;) {
        const ssize_t n = gnutls_record_send(session_.get(), data, std::min(left, kMaxRecordPlainBytes));
        // Our push refuses nothing short of kMaxPendingBytes: any failure is final.
        if (n <= 0) co_return failBoth(protocolError());
        data += n;
        left -= static_cast<std::size_t>(n);
        batched += static_cast<std::size_t>(n);
      }
      const ErrorCode ec = co_await flush();
      if (ec) co_return ec;
    }
    if (buffer.size() <= kKeepWriteBufferBytes / 4 && inflight_.capacity() > kKeepWriteBufferBytes) {
      inflight_ = {};
      if (pending_.empty()) pending_ = {};
    }
    co_return ErrorCode{};
  }

  asio::awaitable<ErrorCode> CloseWrite() override {
    if (writeError_) co_return writeError_;
    // Half-close: close_notify says our side is done; reading goes on.
    if (gnutls_bye(session_.get(), GNUTLS_SHUT_WR) < 0) co_return failBoth(protocolError());
    const ErrorCode ec = co_await flush();
    if (ec) co_return ec;
    writeError_ = asio::error::shut_down;
    co_return co_await raw_->CloseWrite();
  }

  void Reset() override {
    if (!readError_ || readError_ == asio::error::eof) readError_ = asio::error::operation_aborted;
    if (!writeError_ || writeError_ == asio::error::shut_down) writeError_ = asio::error::operation_aborted;
    raw_->Reset();
  }

  asio::any_io_executor Executor() const override { return raw_->Executor(); }

 private:
  static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, std::size_t size) {
    auto* self = static_cast<TlsStream*>(ptr);
    if (self->pending_.size() + size > kMaxPendingBytes) {
      gnutls_transport_set_errno(self->session_.get(), ENOBUFS);
      return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->pending_.insert(self->pending_.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }

  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, std::size_t size) {
    auto* self = static_cast<TlsStream*>(ptr);
    const std::size_t available = self->inputEnd_ - self->inputBegin_;
    if (available == 0) {
      if (self->inputEof_) return 0;
      gnutls_transport_set_errno(self->session_.get(), EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(size, available);
    std::memcpy(data, self->input_.data() + self->inputBegin_, n);
    self->inputBegin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Never waits: the session is non-blocking and we read only when told to.
  static int pullTimeout(gnutls_transport_ptr_t ptr, unsigned /*ms*/) {
    auto* self = static_cast<TlsStream*>(ptr);
    return self->inputEnd_ > self->inputBegin_ || self->inputEof_ ? 1 : 0;
  }

  // Sends what GnuTLS produced. Whatever a reader adds meanwhile goes into
  // pending_ while inflight_ is on its way, and is sent by the next round.
  asio::awaitable<ErrorCode> flush() {
    while (!pending_.empty()) {
      if (writeError_) co_return writeError_;
      std::swap(pending_, inflight_);
      const ErrorCode ec = co_await raw_->Write(asio::buffer(inflight_));
      inflight_.clear();
      if (ec) {
        // Part of a record may have gone out: nothing more can follow it.
        if (!writeError_) writeError_ = ec;
        co_return writeError_;
      }
    }
    co_return ErrorCode{};
  }

  // Reads more of the raw stream; GnuTLS asks only once it took all we had.
  asio::awaitable<ErrorCode> fill() {
    if (inputEnd_ > inputBegin_ || inputEof_) co_return ErrorCode{};
    if (input_.empty()) {
      input_ = Bytes(kSmallReadBufferBytes);
    } else if (lastReadBytes_ == input_.size() && input_.size() < kLargeReadBufferBytes) {
      input_ = Bytes(kLargeReadBufferBytes);
    } else if (lastReadBytes_ < kSmallReadBytes && input_.size() > kSmallReadBufferBytes) {
      input_ = Bytes(kSmallReadBufferBytes);
    }
    inputBegin_ = inputEnd_ = 0;
    auto [ec, n] = co_await raw_->ReadSome(asio::buffer(input_));
    if (ec == asio::error::eof) {
      inputEof_ = true;  // GnuTLS sees the end on its next pull
      co_return ErrorCode{};
    }
    if (ec) co_return ec;
    inputEnd_ = n;
    lastReadBytes_ = n;
    co_return ErrorCode{};
  }

  // A failed handshake: tell the peer why when we can, and say what failed.
  asio::awaitable<Result<VerifiedPeer>> fail(int rc) {
    std::string why = verifier_->Failure();
    if (why.empty() && rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      why = fmt::format("the peer refused: {}", gnutls_alert_get_name(gnutls_alert_get(session_.get())));
    }
    if (why.empty() && inputEof_) co_return FailTransport("tls handshake: the connection closed");
    if (why.empty()) why = gnutls_strerror(rc);
    if (rc != GNUTLS_E_FATAL_ALERT_RECEIVED) gnutls_alert_send_appropriate(session_.get(), rc);
    co_await flush();  // best effort: we are giving up anyway
    co_return Fail("tls handshake: " + why);
  }

  // A peer that breaks the records loses the connection.
  ErrorCode failBoth(ErrorCode ec) {
    readError_ = ec;
    if (!writeError_) writeError_ = ec;
    raw_->Reset();
    return ec;
  }

  p2p::ByteStreamPtr raw_;
  // Declared before the session: it holds the credentials the session uses.
  std::unique_ptr<SessionVerifier> verifier_;
  SessionPtr session_;
  Bytes input_;
  std::size_t inputBegin_ = 0;
  std::size_t inputEnd_ = 0;
  std::size_t lastReadBytes_ = 0;
  bool inputEof_ = false;
  Bytes pending_;   // produced by GnuTLS, not yet handed to the raw stream
  Bytes inflight_;  // being written by the raw stream
  ErrorCode readError_;
  ErrorCode writeError_;
};

asio::awaitable<Result<SecureConn>> runHandshake(p2p::ByteStreamPtr raw, Role role,
                                                 std::shared_ptr<const Certificate> ours,
                                                 std::optional<PeerId> expected) {
  auto stream = std::make_unique<TlsStream>(std::move(raw));
  if (auto init = stream->Init(role, std::move(ours), std::move(expected)); !init) {
    stream->Reset();
    co_return std::unexpected(init.error());
  }
  auto peer = co_await stream->Handshake();
  if (!peer) {
    stream->Reset();
    co_return std::unexpected(peer.error());
  }
  SecureConn conn{std::move(stream), std::move(peer->peer), std::move(peer->key), {}};
  co_return conn;
}

asio::awaitable<Result<SecureConn>> withOurCertificate(p2p::ByteStreamPtr raw, const PrivateKey& identity, Role role,
                                                       std::optional<PeerId> expected) {
  auto ours = CertificateFor(identity);
  if (!ours) {
    raw->Reset();
    co_return Fail("tls handshake: " + ours.error().message);
  }
  co_return co_await runHandshake(std::move(raw), role, std::move(*ours), std::move(expected));
}

}  // namespace

asio::awaitable<Result<SecureConn>> SecureOutbound(p2p::ByteStreamPtr raw, PrivateKey identity,
                                                   std::optional<PeerId> expectedRemote) {
  co_return co_await withOurCertificate(std::move(raw), identity, Role::Client, std::move(expectedRemote));
}

asio::awaitable<Result<SecureConn>> SecureInbound(p2p::ByteStreamPtr raw, PrivateKey identity) {
  co_return co_await withOurCertificate(std::move(raw), identity, Role::Server, std::nullopt);
}

asio::awaitable<Result<SecureConn>> SecureOutbound(p2p::ByteStreamPtr raw, std::shared_ptr<const Certificate> ours,
                                                   std::optional<PeerId> expectedRemote) {
  co_return co_await runHandshake(std::move(raw), Role::Client, std::move(ours), std::move(expectedRemote));
}

asio::awaitable<Result<SecureConn>> SecureInbound(p2p::ByteStreamPtr raw, std::shared_ptr<const Certificate> ours) {
  co_return co_await runHandshake(std::move(raw), Role::Server, std::move(ours), std::nullopt);
}

}  // namespace p2p::crypto::tls
