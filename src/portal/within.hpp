#pragma once
// A route's time limit over a service operation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "util/error.hpp"

namespace korvel::portal {

// op's result, or `timedOut` (of the given kind) once limit has passed; op
// is then cancelled.
template <class T>
boost::asio::awaitable<Result<T>> within(boost::asio::awaitable<Result<T>> op,
                                         std::chrono::steady_clock::duration limit, std::string timedOut,
                                         ErrorKind kind = ErrorKind::Unavailable) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto winner = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return Fail(std::move(timedOut), kind);
}

}  // namespace korvel::portal
