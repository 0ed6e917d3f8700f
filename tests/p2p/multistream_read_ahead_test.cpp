// How much multistream-select takes from the stream per read: whole messages
// where the bytes are there, and never anything past the negotiation, even
// when the peer sends more than it should have before being asked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/net/multistream.hpp"
#include "support/pipe_rig.hpp"

namespace p2p::net {
namespace {

using Rig = testing::PipeRig;

Bytes msg(std::string_view text) {
  Bytes out;
  AppendMultistreamMessage(out, text);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kHeader = msg(kMultistreamProtocol);

// Counts the reads that reach the stream underneath.
class CountingStream final : public ByteStream {
 public:
  explicit CountingStream(ByteStream& inner) : inner_(inner) {}
  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    ++reads;
    co_return co_await inner_.ReadSome(buffer);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override { return inner_.Write(buffer); }
  asio::awaitable<ErrorCode> CloseWrite() override { return inner_.CloseWrite(); }
  void Reset() override { inner_.Reset(); }
  asio::any_io_executor Executor() const override { return inner_.Executor(); }

  int reads = 0;

 private:
  ByteStream& inner_;
};

asio::awaitable<void> send(ByteStream& stream, Bytes bytes) {
  const ErrorCode ec = co_await stream.Write(asio::buffer(bytes));
  EXPECT_FALSE(ec);
}

asio::awaitable<std::string> receive(ByteStream& stream, std::size_t size) {
  std::string out(size, '\0');
  const ErrorCode ec = co_await ReadExactly(stream, asio::buffer(out));
  EXPECT_FALSE(ec);
  co_return out;
}

bool supportsA(std::string_view p) { return p == "/a/1"; }

// The peer's messages come in one piece, as our own dialer and listener
// write them: the dialer reads the header and the echo at once, the
// listener the header with the proposal's length, then the proposal.
TEST(MultistreamReadAhead, WholeMessagesTakeOneReadEach) {
  const std::vector<std::string> proposals = {"/a/1"};
  {
    Rig rig;
    CountingStream dialer(*rig.dialer);
    std::optional<Result<std::string>> dialed;
    rig.Spawn(send(*rig.listener, cat({kHeader, msg("/a/1")})));
    rig.Spawn(dialed, SelectOneOf(dialer, proposals));
    rig.Run();
    ASSERT_TRUE(dialed && *dialed);
    EXPECT_EQ(dialer.reads, 1);
  }
  {
    Rig rig;
    CountingStream listener(*rig.listener);
    std::optional<Result<std::string>> listened;
    rig.Spawn(send(*rig.dialer, cat({kHeader, msg("/a/1")})));
    rig.Spawn(listened, Negotiate(listener, supportsA));
    rig.Run();
    ASSERT_TRUE(listened && *listened);
    EXPECT_EQ(listener.reads, 2);
  }
}

// A listener that answers "na", then the echo of our next proposal and its
// own first bytes before hearing that proposal: reading ahead for the first,
// longer echo may take those bytes, and then the dialer must not agree as if
// nothing had happened. Refusing the listener or leaving its bytes in the
// stream are both fine; losing them is not.
TEST(MultistreamReadAhead, DialerNeverLosesTheBytesOfAListenerThatRunsAhead) {
  const std::vector<std::string> proposals = {"/a-protocol-with-a-long-name/1.0.0", "/b/1"};
  Rig rig;
  std::optional<Result<std::string>> dialed;
  rig.Spawn(send(*rig.listener, cat({kHeader, msg("na"), msg("/b/1"), text("listener data")})));
  rig.Spawn(dialed, SelectOneOf(*rig.dialer, proposals));
  rig.Run();
  ASSERT_TRUE(dialed);
  if (!*dialed) return;
  EXPECT_EQ(**dialed, "/b/1");
  std::optional<std::string> rest;
  rig.io.restart();
  rig.Spawn(rest, receive(*rig.dialer, 13));
  rig.Run();
  EXPECT_EQ(rest, "listener data");
}

}  // namespace
}  // namespace p2p::net
