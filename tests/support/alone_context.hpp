/*
 * Implements the service context with one thread running an io_context and a small pool for
 * blocking work. A test hands a coroutine to Run and blocks for its result, while services start
 * background coroutines through goLoop, which counts them. Quiesce waits for that count to reach
 * zero and must be called before a service used by such a task is destroyed. One mutex guards both
 * the count and the event list.
 */
#pragma once
// A service context for unit tests: a node with no peers, whose every
// question to the network fails at once. Events are kept for inspection;
// background tasks run on its own thread.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/context.hpp"

namespace korvel::testing {

namespace asio = boost::asio;
namespace json = boost::json;

// A node with no peers: every question to the network fails at once.
class Alone : public service::Context {
 public:
  // The work guard keeps run() from returning while nothing is queued. The thread starts in the
  // body, when every member it may touch has been built.
  Alone() : key_(p2p::crypto::PrivateKey::GenerateEd25519()), work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Alone() override {
    // Without this run() would never return and the join would hang. Work already pending is still
    // finished first, so a background loop that never ends would block here too.
    work_.reset();
    thread_.join();
    pool_.join();
  }

  p2p::PeerId ID() const override { return p2p::PeerId::FromPublicKey(key_.Public()); }
  const p2p::crypto::PrivateKey& PrivateKey() const override { return key_; }
  std::vector<p2p::PeerId> ConnectedPeers() const override { return {}; }
  std::shared_ptr<p2p::kad::Dht> DHT() const override { return nullptr; }
  std::shared_ptr<p2p::gossipsub::GossipSub> PS() const override { return nullptr; }
  std::shared_ptr<p2p::Host> Host() const override { return nullptr; }
  asio::awaitable<Result<p2p::ByteStreamPtr>> OpenStream(p2p::PeerId, std::string,
                                                             std::chrono::steady_clock::duration) override {
    co_return Fail("sin red", ErrorKind::Unavailable);
  }
  Result<std::shared_ptr<p2p::gossipsub::Topic>> topic(const std::string&) override {
    return Fail("sin red", ErrorKind::Unavailable);
  }
  std::shared_ptr<p2p::gossipsub::Topic> joinedTopic(const std::string&) override { return nullptr; }
  std::shared_ptr<p2p::gossipsub::Topic> releaseTopic(const std::string&) override { return nullptr; }
  std::string Alias() const override { return "solo"; }
  std::string AliasOf(const std::string&) const override { return ""; }
  asio::awaitable<Result<json::value>> request(p2p::PeerId, std::string, json::value, std::size_t,
                                               std::chrono::steady_clock::duration) override {
    co_return Fail("sin red", ErrorKind::Unavailable);
  }
  void serveProtocol(const std::string&, service::ServeLimits, service::FrameHandler) override {}
  void publishPresence() override { ++presenceUpdates; }
  // Atomic because services may raise it on the io thread while a test reads it from its own.
  std::atomic<int> presenceUpdates{0};
  void emit(const std::string& type, const json::value& data) override {
    std::lock_guard lock(mu_);
    // Text is kept without JSON quotes; any other value is serialized.
    events_.push_back(type + " " + (data.is_string() ? std::string(data.as_string()) : json::serialize(data)));
  }
  void goLoop(std::function<asio::awaitable<void>()> loop) override {
    {
      std::lock_guard lock(mu_);
      // Counted before the coroutine is spawned, so a Quiesce called right after goLoop cannot
      // miss it.
      ++running_;
    }
    // The completion handler also runs when the loop ends by an exception, which is dropped, so
    // the count always comes down.
    asio::co_spawn(ioc_, std::move(loop), [this](const std::exception_ptr&) {
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    });
  }
  // Waits for every background task, as a node's Close does before its
  // services go away.
  void Quiesce() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }
  asio::thread_pool& BlockingPool() override { return pool_; }
  asio::io_context& IO() override { return ioc_; }
  bool Stopping() const override { return false; }

  template <class T>
  T Run(asio::awaitable<T> op) {
    // get() rethrows what the coroutine threw. Never call this from the io thread: it is the only
    // one, and it would wait for itself.
    return asio::co_spawn(ioc_, std::move(op), asio::use_future).get();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  p2p::crypto::PrivateKey key_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::vector<std::string> events_;
};

}  // namespace korvel::testing
