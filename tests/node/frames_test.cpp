// Frames on a stream: one compact JSON value per line, read with a limit.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/frames.hpp"
#include "support/pipe_rig.hpp"

namespace korvel::service {
namespace {

namespace asio = boost::asio;
using p2p::testing::PipeRig;

// Writes raw bytes (then ends the stream when asked) and reads one frame.
struct ReadCase {
  std::string name;
  std::string bytes;
  // When false the stream stays open, so the reader must decide from the bytes alone and cannot
  // lean on the end of the stream.
  bool closeAfter;
  // Counts the JSON text without its line end: 4096 bytes followed by CRLF still fit a limit of
  // 4096.
  std::size_t max;
  std::string wantJSON;   // compact JSON of the frame, when it decodes
  std::string wantError;  // otherwise the error text (empty: any)
};

// A JSON string of n x's.
std::string quoted(std::size_t n) {
  // Fills n + 2 places and then overwrites both ends with quotes, so quoted(4094) is 4096 bytes
  // long.
  std::string s(n + 2, 'x');
  s.front() = s.back() = '"';
  return s;
}

TEST(Frames, ReadLimitsAndLineEnds) {
  const std::string text4096 = quoted(4094);
  // The first two rows sit on both sides of the limit: quoted(4094) gives 4096 bytes and passes,
  // quoted(4095) gives 4097 and fails. The 5000-byte row must fail before any line end arrives, or
  // the reader would wait for more.
  const std::vector<ReadCase> cases = {
      {"exactly the limit", text4096 + "\n", false, 4096, text4096, ""},
      {"one byte over", quoted(4095) + "\n", false, 4096, "", kFrameTooBig},
      {"over, no line end yet", std::string(5000, 'x'), false, 4096, "", kFrameTooBig},
      {"limit with CRLF", text4096 + "\r\n", false, 4096, text4096, ""},
      {"CRLF", "{\"a\":1}\r\n", false, 100, "{\"a\":1}", ""},
      {"last frame without line end", "{\"a\":[1,2]}", true, 100, "{\"a\":[1,2]}", ""},
      {"limit without line end at the end", text4096, true, 4096, text4096, ""},
      {"not JSON", "{a}\n", false, 100, "", ""},
      {"too deep", std::string(100, '[') + std::string(100, ']') + "\n", false, 1000, "", ""},
      {"end before any byte", "", true, 100, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeRig rig;
    std::optional<Result<boost::json::value>> got;
    rig.Spawn(got, [&]() -> asio::awaitable<Result<boost::json::value>> {
      FrameReader reader(*rig.listener, 7);  // small pieces: lines cross reads
      co_return co_await reader.readMsg(c.max);
    });
    rig.Spawn([&]() -> asio::awaitable<void> {
      // The write result is ignored because the reader may give up before taking everything; the
      // verdict comes from got alone. With no bytes the write is skipped and only the close
      // happens.
      if (!c.bytes.empty()) (void)co_await rig.dialer->Write(asio::buffer(c.bytes));
      if (c.closeAfter) (void)co_await rig.dialer->CloseWrite();
    });
    rig.Run();
    // An empty optional means the reading coroutine never finished, which is different from a
    // frame that was refused.
    ASSERT_TRUE(got.has_value());
    if (!c.wantJSON.empty()) {
      ASSERT_TRUE(got->has_value()) << got->error().message;
      EXPECT_EQ(boost::json::serialize(**got), c.wantJSON);
    } else {
      ASSERT_FALSE(got->has_value());
      if (!c.wantError.empty()) {
        EXPECT_EQ(got->error().message, c.wantError);
      }
    }
  }
}

TEST(Frames, WriteThenReadKeepsRawBytesAfterTheFrame) {
  PipeRig rig;
  std::optional<std::pair<std::string, std::string>> got;
  rig.Spawn(got, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    FrameReader reader(*rig.listener, 4096);
    auto frame = co_await reader.readMsg(4096);
    // These bytes were read from the stream together with the frame, so they must come before
    // anything ReadSome returns, or the raw data would be out of order or lost.
    std::string rest = reader.TakeBuffered();
    char more[64];
    while (true) {
      auto [ec, n] = co_await rig.listener->ReadSome(asio::buffer(more));
      // CloseWrite on the other side ends the stream, which surfaces here as an error and stops
      // the loop.
      if (ec) break;
      rest.append(more, n);
    }
    // A failed read returns its message in place of the JSON, so the comparison below shows the
    // cause.
    co_return std::make_pair(frame ? boost::json::serialize(*frame) : frame.error().message, rest);
  });
  rig.Spawn([&]() -> asio::awaitable<void> {
    boost::json::object o;
    // The newline inside the value is escaped when serialized, so it does not end the frame. The
    // one in the raw bytes must come through untouched.
    o["texto"] = "línea\nsegunda";
    auto wrote = co_await writeMsg(*rig.dialer, o);
    EXPECT_TRUE(wrote.has_value());
    std::string raw = "RAW\nBYTES";
    (void)co_await rig.dialer->Write(asio::buffer(raw));
    (void)co_await rig.dialer->CloseWrite();
  });
  rig.Run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, R"({"texto":"línea\nsegunda"})");
  EXPECT_EQ(got->second, "RAW\nBYTES");
}

}  // namespace
}  // namespace korvel::service
