#pragma once
// The route table: method plus path pattern, with {name} segments matching
// one segment each. A literal segment beats a {name} one; among equals the
// route registered first wins. HEAD is served by GET routes.
#include <string>
#include <vector>

#include "portal/request.hpp"

namespace korvel::portal {

class Mux {
 public:
  // pattern: "METHOD /path/{name}".
  void Add(const std::string& pattern, Handler h);
  // 404 when no pattern has this path, 405 when only other methods do.
  boost::asio::awaitable<Response> Serve(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    int literals = 0;
  };
  std::vector<Route> routes_;
};

// Splits a path at "/" and percent-decodes each segment.
std::vector<std::string> pathSegments(std::string_view path);

}  // namespace korvel::portal
