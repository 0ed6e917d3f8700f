#pragma once
// The route table: method plus path pattern, with {name} segments matching
// one segment each. A literal segment beats a {name} one; among equals the
// route registered first wins. HEAD is served by GET routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/request.hpp"

namespace korvel::portal {

class Mux {
 public:
  // pattern: "METHOD /path/{name}".
  void Add(const std::string& pattern, Handler h);
  // A route whose body is not read before the handler runs: the handler
  // reads req.body itself, at most maxBodyBytes of it.
  void AddStreaming(const std::string& pattern, Handler h, std::uint64_t maxBodyBytes);
  // 404 when no pattern has this path, 405 when only other methods do.
  boost::asio::awaitable<Response> Serve(Request& req) const;
  // The body limit of the streaming route this method and path reach, if
  // they reach one.
  std::optional<std::uint64_t> StreamingLimit(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    int literals = 0;
    std::optional<std::uint64_t> streamLimit;
  };
  Route& add(const std::string& pattern, Handler h);
  // The route serving these segments; the methods of the others on the
  // same path go to `allowed`.
  const Route* match(std::string_view method, const std::vector<std::string>& segments, std::string* allowed) const;
  std::vector<Route> routes_;
};

// Splits a path at "/" and percent-decodes each segment.
std::vector<std::string> pathSegments(std::string_view path);

}  // namespace korvel::portal
