#pragma once
// A manager in a fresh AI directory, a fake provider on loopback, and the
// threads their coroutines run on.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/fake_upstream.hpp"
#include "ai/manager.hpp"
#include "p2p/crypto/keys.hpp"
#include "support/io_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace korvel::ai {

inline std::vector<std::uint8_t> NewIdentity() {
  auto bytes = p2p::crypto::PrivateKey::GenerateEd25519().Marshal();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

inline boost::json::value ParsedBody(std::string_view body) {
  auto v = util::ParseJSON(body);
  return v ? *v : boost::json::value();
}

class AIFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A manager over the same directory (a node restart).
  void reopen() {
    ai.reset();
    ManagerOptions o = opts;
    o.log = [this](const std::string& line) { logs.push_back(line); };
    auto m = Manager::New(dir.path() / "ia", me, o);
    ASSERT_TRUE(m) << m.error().message;
    ai = std::move(*m);
  }

  // The provider on, pointed at the fake, with a key when given.
  void useFake(const std::string& provider, const std::string& key = "", std::map<std::string, std::string> extra = {}) {
    Update u;
    u.Enabled = true;
    u.BaseURL = upstream.BaseURL();
    if (!key.empty()) u.APIKey = key;
    if (!extra.empty()) u.Extra = std::move(extra);
    auto done = ai->Configure(provider, u);
    ASSERT_TRUE(done) << done.error().message;
  }

  Answer complete(const boost::json::object& request) { return io.Run(ai->Complete(util::WriteCompact(request))); }
  Answer complete(std::string_view raw) { return io.Run(ai->Complete(std::string(raw))); }

  // The whole body of an answer, streams read to their end.
  std::string bodyOf(Answer& a) {
    if (!a.next) return a.body;
    auto next = a.next;
    auto all = [next]() -> boost::asio::awaitable<std::string> {
      std::string out;
      for (;;) {
        auto piece = co_await next();
        if (!piece || piece->empty()) co_return out;
        out += *piece;
      }
    };
    return io.Run(all());
  }

  korvel::testing::TempDir dir;
  std::vector<std::uint8_t> me = NewIdentity();
  ManagerOptions opts;
  std::vector<std::string> logs;
  korvel::testing::FakeUpstream upstream;
  p2p::testing::IoThreads io;
  std::unique_ptr<Manager> ai;
};

}  // namespace korvel::ai
