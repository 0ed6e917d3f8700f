// The portal's loops: each runs its connections on a thread of its own, and
// stopping them never frees a loop that other work still points at.
#include "portal/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <set>
#include <thread>

namespace korvel::portal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::thread::id threadOf(asio::io_context& loop) {
  std::promise<std::thread::id> id;
  asio::post(loop, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(PortalLoops, TakeTurnsEachOnAThreadOfItsOwn) {
  Loops loops(3);
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(threadOf(loops.Next()));
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]);
  EXPECT_NE(seen[0], std::this_thread::get_id());

  auto started = std::chrono::steady_clock::now();
  loops.Stop(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // nothing held them
}

TEST(PortalLoops, ALoopStillNeededElsewhereIsStoppedButKept) {
  asio::io_context node;  // stands for the node's loop, never run here
  auto loops = std::make_unique<Loops>(2);
  asio::io_context& held = loops->Next();
  // A handler of the portal's loop waits on the node: that keeps the loop busy.
  asio::steady_timer wait(node, 1h);
  bool ran = false;
  wait.async_wait(asio::bind_executor(held, [&](boost::system::error_code) { ran = true; }));

  auto started = std::chrono::steady_clock::now();
  loops->Stop(300ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  loops.reset();
  // The node ends later and lets go of its work: the loop it points at must
  // still exist, or this would touch freed memory.
  wait.cancel();
  node.poll();
  EXPECT_FALSE(ran);  // the stopped loop runs nothing more
}

}  // namespace
}  // namespace korvel::portal
