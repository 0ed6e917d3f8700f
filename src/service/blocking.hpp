#pragma once
// Blocking or CPU-heavy work (proof of work, flushing a big file) on the
// node's blocking pool, awaited without holding an I/O thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "p2p/net/async_util.hpp"
#include "service/context.hpp"

namespace korvel::service {

// The work's result; nothing when the waiting caller was cancelled (the work
// itself still runs to its end, so it must own what it touches).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> RunBlocking(Context& ctx, F work) {
  using T = std::invoke_result_t<F&>;
  auto result = std::make_shared<p2p::net::SharedResult<T>>();
  boost::asio::post(ctx.BlockingPool(), [result, work = std::move(work)]() mutable { result->Set(work()); });
  co_return co_await result->Wait();
}

}  // namespace korvel::service
