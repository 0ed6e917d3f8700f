/*
 * Turns route patterns and request paths into lists of segments and compares the two lists to pick
 * a handler. Registration splits a pattern once and counts its literal segments; a request path is
 * split the same way but also percent-decoded. Serve and StreamingLimit share one matching
 * function, so the body limit looked up for a request belongs to the route that will serve it.
 * Serving only reads the table, and the captured segments go into the request before the handler
 * runs.
 */
#include "portal/mux.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <stdexcept>

namespace korvel::portal {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";

// The name needs at least one character: "{id}" is a wildcard, while "{}" is compared as literal
// text.
bool isWildcard(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string decodeSegment(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  // A malformed escape such as "%zz" is not an error; the segment is kept as sent.
  if (!pct) return std::string(s);
  std::string out;
  for (char c : boost::urls::decode_view(*pct)) out += c;
  return out;
}

}  // namespace

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    // Decoding comes after the split, so an escaped slash stays inside its segment: "/a/b%2Fc"
    // gives "a" and "b/c". A trailing slash yields a last empty segment, and "/" gives one empty
    // segment.
    out.push_back(decodeSegment(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Mux::Route& Mux::add(const std::string& pattern, Handler h) {
  auto blank = pattern.find(' ');
  if (blank == std::string::npos || blank + 1 >= pattern.size() || pattern[blank + 1] != '/')
    throw std::invalid_argument("patrón de ruta no válido: " + pattern);
  Route r;
  r.method = pattern.substr(0, blank);
  // Skips the blank and the first slash, so pattern and request segments line up. Pattern text is
  // not decoded, so literals must be written in decoded form.
  std::string_view path = std::string_view(pattern).substr(blank + 2);
  while (true) {
    auto slash = path.find('/');
    r.segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  for (const auto& s : r.segments)
    if (!isWildcard(s)) ++r.literals;
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
  return routes_.back();
}

void Mux::Add(const std::string& pattern, Handler h) { add(pattern, std::move(h)); }

void Mux::AddStreaming(const std::string& pattern, Handler h, std::uint64_t maxBodyBytes) {
  // The reference points into routes_ and is used at once, since a later registration may move the
  // elements.
  add(pattern, std::move(h)).streamLimit = maxBodyBytes;
}

const Mux::Route* Mux::match(std::string_view method, const std::vector<std::string>& segments,
                             std::string* allowed) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i)
      match = isWildcard(r.segments[i]) || r.segments[i] == segments[i];
    if (!match) continue;
    bool methodOK = r.method == method || (method == "HEAD" && r.method == "GET");
    if (!methodOK) {
      // Reached only when the path fits, so an empty list afterwards means 404 and a filled one
      // 405.
      if (allowed && allowed->find(r.method) == std::string::npos)
        *allowed += (allowed->empty() ? "" : ", ") + r.method;
      continue;
    }
    // The strict comparison keeps the earlier route on a tie. For "/a/b", "/a/{x}" has one literal
    // and beats "/{x}/{y}" with none.
    if (best == nullptr || r.literals > best->literals) best = &r;
  }
  return best;
}

std::optional<std::uint64_t> Mux::StreamingLimit(std::string_view method, std::string_view path) const {
  const Route* r = match(method, pathSegments(path), nullptr);
  return r ? r->streamLimit : std::nullopt;
}

boost::asio::awaitable<Response> Mux::Serve(Request& req) const {
  std::vector<std::string> segments = pathSegments(req.path);
  std::string allowed;
  const Route* best = match(req.Method(), segments, &allowed);
  if (best == nullptr) {
    if (allowed.empty()) co_return plainText(404, kNotFound);
    Response res = plainText(405, kMethodNotAllowed);
    res.msg.set(http::field::allow, allowed);
    co_return res;
  }
  // The segment counts are equal after a match, so one index serves both lists; substr drops the
  // braces, and the value stored is already decoded.
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (isWildcard(best->segments[i]))
      req.params[best->segments[i].substr(1, best->segments[i].size() - 2)] = segments[i];
  co_return co_await best->handler(req);
}

}  // namespace korvel::portal
