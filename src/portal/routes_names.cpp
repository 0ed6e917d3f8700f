// The domain API: list, check, resolve, register, renew and give up names,
// over the node's name service; a bare web domain gets its site.
#include <boost/json.hpp>
#include <chrono>

#include "names/policy.hpp"
#include "names/service.hpp"
#include "portal/server.hpp"
#include "portal/within.hpp"
#include "sites/service.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Longest waits for a lookup asked for by itself, for the lookup within a name check, and for
// registering or renewing.
inline constexpr auto kResolveLimit = 15s;
inline constexpr auto kCheckLimit = 10s;
inline constexpr auto kRegisterLimit = 120s;
inline constexpr const char* kWebNeedsSite = "para una web usa «Webs» → publicar";
inline constexpr const char* kTimedOut = "se agotó el tiempo de espera";
inline constexpr const char* kDeleteOnlyHere = "eliminar dominios sólo desde este ordenador";


json::array entriesJSON(const std::vector<names::Entry>& entries) {
  json::array a;
  a.reserve(entries.size());
  for (const auto& e : entries) a.push_back(names::ToJSON(e));
  return a;
}

// No problems gives null and not an empty array, so a client can test the field directly.
json::value problemsJSON(const std::vector<std::string>& problems) {
  if (problems.empty()) return nullptr;
  json::array a;
  for (const auto& p : problems) a.emplace_back(p);
  return a;
}

// Accepts exactly 64 lower-case hexadecimal digits, the text form of 32 bytes. Capitals are
// refused, and so are 63 or 65 digits.
bool isHash(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Conflict is told apart so the client can distinguish it from a faulty request. Publishing a site
// uses the same mapping, since that also works on a name.
unsigned nameErrorStatus(const Error& e) { return e.kind == ErrorKind::Conflict ? 409 : 400; }

// An empty result means the name may go on. Otherwise it holds a finished 400 with every problem
// in one line, as in "first; second", which the caller returns at once.
std::optional<Response> refusedByPolicy(std::string_view name) {
  auto problems = names::PolicyCheck(name);
  if (problems.empty()) return std::nullopt;
  return fail(400, util::Join(problems, "; "));
}

void Server::nameRoutes() {
  handle("GET /api/dominios", [this](Request&) -> asio::awaitable<Response> {
    auto& store = n_.Names().store();
    json::object o;
    o["mine"] = entriesJSON(store.Mine());
    o["known"] = entriesJSON(store.All());
    // The node's time goes with the lists, so a page can measure against this clock and not its
    // own.
    o["now"] = util::UnixNow();
    co_return writeJSON(200, o);
  });

  handle("GET /api/dominios/comprobar", [this](Request& req) -> asio::awaitable<Response> {
    json::object o;
    // The name is first set as typed, so that an answer about an invalid name can still quote it;
    // the normalized form replaces it below.
    o["nombre"] = req.Query("nombre");
    auto name = names::NormalizeName(req.Query("nombre"));
    // An invalid name is a normal outcome of a check, so the status is 200 with the reason in
    // "errores". No lookup is made, and the fields about the record are left out.
    if (!name) {
      json::array errors;
      errors.emplace_back(name.error().message);
      o["errores"] = std::move(errors);
      o["disponible"] = false;
      co_return writeJSON(200, o);
    }
    // Problems do not end the check: the lookup still runs, so the page can show the rules broken
    // and the present record together.
    const auto problems = names::PolicyCheck(*name);
    o["nombre"] = *name;
    o["errores"] = problemsJSON(problems);
    o["pow_bits"] = names::PoWBits(*name);
    auto& service = n_.Names();
    auto found = co_await within(service.Resolve(*name), kCheckLimit, kTimedOut);
    o["registro"] = found ? json::value(names::ToJSON(*found)) : json::value(nullptr);
    // The test of found comes first, as there is no record to compare when the lookup failed.
    o["tuyo"] = found && found->Owner == service.Owner();
    // A name without a record is still not available if it breaks a rule: with one problem and no
    // record found, this is false.
    o["disponible"] = !found && problems.empty();
    co_return writeJSON(200, o);
  });

  handle("GET /api/dominios/resolver", [this](Request& req) -> asio::awaitable<Response> {
    auto found = co_await within(n_.Names().Resolve(req.Query("nombre")), kResolveLimit, kTimedOut);
    if (!found) co_return fail(404, found.error().message);
    co_return writeJSON(200, names::ToJSON(*found));
  });

  handle("POST /api/dominios", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    auto kind = textField(*body, "kind");
    auto target = textField(*body, "target");
    if (!name || !kind || !target) co_return fail(400, "cuerpo JSON inválido");
    // The policy is applied before either way of registering, so a refused name starts no work.
    if (auto refused = refusedByPolicy(*name)) co_return std::move(*refused);
    std::string k = *kind;
    std::string t = *target;
    // A bare web domain starts with its demonstration site.
    if (!n_.cfg().Seed && (k.empty() || k == names::kKindWeb) && t.empty()) {
      auto web = co_await within(n_.Sites().RegisterWebDomain(*name), kRegisterLimit, kTimedOut);
      if (!web) co_return fail(nameErrorStatus(web.error()), web.error().message);
      json::object o;
      // The main fields of the record are repeated at the top level, beside the full record and
      // the site.
      o["name"] = web->record.Name;
      o["kind"] = web->record.Kind;
      o["seq"] = web->record.Seq;
      o["record"] = names::ToJSON(web->record);
      o["site"] = sites::ToJSON(web->site);
      o["url"] = gatewayURL(web->site.Name);
      co_return writeJSON(201, o);
    }
    // An empty kind gets this far on a seed node or when a target was given; it then means a name
    // for a node.
    if (k.empty()) k = names::kKindNode;
    // A node name without a target points to this very node.
    if (k == names::kKindNode && t.empty()) t = n_.ID().ToBase58();
    // A web record must point to a hash. On a seed node a web name without a target ends here too,
    // because the empty string is not one. Other kinds are not examined at this point.
    if (k == names::kKindWeb && !isHash(t)) co_return fail(400, kWebNeedsSite);
    auto made = co_await within(n_.Names().RegisterName(*name, std::move(k), std::move(t)), kRegisterLimit, kTimedOut);
    if (!made) co_return fail(nameErrorStatus(made.error()), made.error().message);
    co_return writeJSON(201, names::ToJSON(*made));
  });

  handle("DELETE /api/dominios/{name}", [this](Request& req) -> asio::awaitable<Response> {
    // Tested before anything is touched: a panel opened from another machine can list and register
    // names, but not delete them.
    if (!isPanelLocal(req)) co_return fail(403, kDeleteOnlyHere);
    // Deletion goes through the site service and not the name service used by the other changes,
    // because a name may have a site attached.
    auto deleted = n_.Sites().DeleteDomain(req.Param("name"));
    if (!deleted) co_return fail(deleted.error().kind == ErrorKind::Forbidden ? 403 : 400, deleted.error().message);
    json::object o;
    o["ok"] = true;
    co_return writeJSON(200, o);
  });

  handle("POST /api/dominios/renovar", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    if (!name) co_return fail(400, name.error().message);
    // Renewal shares the time limit and the error mapping of registration, but does not repeat the
    // policy check made there.
    auto renewed = co_await within(n_.Names().RenewName(*name), kRegisterLimit, kTimedOut);
    if (!renewed) co_return fail(nameErrorStatus(renewed.error()), renewed.error().message);
    co_return writeJSON(200, names::ToJSON(*renewed));
  });
}

}  // namespace korvel::portal
