#include "node/watchdog.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "util/log.hpp"

namespace korvel::node {

namespace asio = boost::asio;

Watchdog::Watchdog(asio::io_context& ioc, Clock::duration limit, StallHandler onStall)
    : ticker_(std::make_shared<Ticker>(ioc)), limit_(limit), onStall_(std::move(onStall)) {
  asio::post(ioc, [ticker = ticker_] { tick(ticker); });
  watcher_ = std::thread([this] { watch(); });
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // The next tick ends the chain; the loop need not turn for us to go.
  ticker_->stopped = true;
}

// Runs on the loop, one tick at a time, so the timer needs no lock.
void Watchdog::tick(const std::shared_ptr<Ticker>& ticker) {
  if (ticker->stopped) return;
  ticker->lastTick.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  ticker->timer.expires_after(kTickInterval);
  ticker->timer.async_wait([ticker](const boost::system::error_code& ec) {
    if (!ec) tick(ticker);
  });
}

void Watchdog::watch() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kTickInterval, [this] { return stopping_; })) {
    const auto last = Clock::time_point(Clock::duration(ticker_->lastTick.load(std::memory_order_relaxed)));
    const auto silent = Clock::now() - last;
    if (silent < limit_) continue;
    lock.unlock();
    onStall_(silent);
    return;
  }
}

void Watchdog::ExitOnStall(Clock::duration silent) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
  util::Log("[nodo] ERROR: los hilos de E/S llevan {} s sin responder (bloqueo); el nodo termina para que se "
            "pueda reiniciar",
            seconds);
  // Threads are stuck holding locks: no destructor or exit handler may run.
  ::_exit(1);
}

}  // namespace korvel::node
