// The AI API: providers and keys, the default model, the model list, the
// OpenAI-compatible endpoint (also under /api/ia/v1/) and the name
// assistant's review.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <chrono>

#include "ai/manager.hpp"
#include "names/policy.hpp"
#include "names/service.hpp"
#include "portal/server.hpp"
#include "portal/within.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Time limits passed to within: 20 s for a model list, 90 s for the model's review and 8 s for the
// registry lookup before it. The assistant waits for the last two in turn, so its answer can take
// about 98 s.
inline constexpr auto kListLimit = 20s;
inline constexpr auto kReviewLimit = 90s;
inline constexpr auto kReviewResolveLimit = 8s;
inline constexpr const char* kTimedOut = "se agotó el tiempo de espera";

// The reviewer's instructions, sent unchanged with every review.
inline constexpr const char* kReviewPrompt =
    "Eres el asistente de registro de nombres de Korvel, una red comunitaria.\n"
    "Evalúa si un nombre de dominio Korvel (p. ej. casa.korvel o midominio.quintra) es apropiado. Marca riesgo si:\n"
    "- suplanta a una marca, persona pública, banco o administración;\n"
    "- es engañoso (phishing), ofensivo, discriminatorio o incita a delitos;\n"
    "- imita otro nombre cambiando letras (typosquatting).\n"
    "No juzgues gustos personales. Responde SOLO con JSON: "
    "{\"riesgo\":\"bajo|medio|alto\",\"motivo\":\"...\",\"sugerencias\":[\"...\"]}";

// Turns an upstream answer into a response. Without a next function the body is complete and is
// sent whole; with one, the response gets a writeBody coroutine that pulls pieces until the stream
// ends. That coroutine keeps a reference to req, so the request must outlive the writing of the
// body.
Response toResponse(ai::Answer a, const Request& req) {
  Response res;
  res.msg.result(a.status);
  res.msg.set(http::field::content_type, a.contentType);
  if (a.noCache) res.msg.set(http::field::cache_control, "no-cache");
  if (!a.next) {
    res.msg.body() = std::move(a.body);
    res.msg.prepare_payload();
    return res;
  }
  // Each piece goes to the client as it comes; a client that leaves ends the
  // loop, and dropping the source ends the upstream request.
  res.writeBody = [next = std::move(a.next), &req](BodyWriter& out) -> asio::awaitable<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // A quiet upstream must not keep a stream open for a client that left.
      auto got = co_await (next() || ClientGone(req));
      // The || operator finishes with whichever side is done first and cancels the other. Index 0
      // is a piece from upstream, index 1 means the client has gone.
      if (got.index() == 1) co_return Fail("el cliente cerró la conexión", ErrorKind::Unavailable);
      auto& piece = std::get<0>(got);
      if (!piece) co_return std::unexpected(piece.error());
      // An empty piece marks the end of the stream. It must not be written out as data.
      if (piece->empty()) co_return Result<void>{};
      // The next piece is not asked for until this one is written, so a slow client slows the
      // reading from upstream and pieces don't pile up in memory.
      auto sent = co_await out.Write(*piece);
      if (!sent) co_return sent;
    }
  };
  return res;
}

// One entry of the list in OpenAI's format. The format has a creation time, which is filled with a
// constant 0.
json::object openAIModel(const ai::ModelInfo& m) {
  json::object o;
  o["id"] = m.ID;
  o["object"] = "model";
  o["owned_by"] = m.Provider;
  o["created"] = 0;
  return o;
}

// The review of the model's reply: the JSON object it holds, when its
// "riesgo" is one of ours; otherwise unknown, with the reason.
json::object readReview(unsigned status, const std::string& body) {
  json::object review;
  // The fallback is filled in first, so every way out returns an object with a "riesgo".
  review["riesgo"] = "desconocido";
  review["motivo"] = "";
  review["sugerencias"] = json::array();
  if (status != 200) {
    review["motivo"] = "IA no disponible (HTTP " + std::to_string(status) + ")";
    return review;
  }
  std::string text = ai::ExtractText(body);
  if (auto parsed = ai::ObjectInReply(text)) {
    const auto* risk = parsed->if_contains("riesgo");
    // The type is tested before as_string, which throws on a value of another type; a model may
    // well answer with a number here.
    if (risk != nullptr && risk->is_string() &&
        (risk->as_string() == "bajo" || risk->as_string() == "medio" || risk->as_string() == "alto")) {
      // The model's object replaces the fallback whole. Only "riesgo" has been checked, so
      // "motivo" and "sugerencias" may be absent or of another type.
      review = std::move(*parsed);
    }
  }
  // Looked up again because review may have been replaced. It can't be null: the fallback and an
  // accepted reply both have the key. A reply with "riesgo":"ninguno" is not accepted, so the
  // value is still "desconocido" and the reason quotes the start of the text.
  const auto* risk = review.if_contains("riesgo");
  if (risk->is_string() && risk->as_string() == "desconocido") {
    review["motivo"] = "La IA respondió sin el formato esperado: " + util::Abbreviate(text, 16);
  }
  return review;
}

}  // namespace

void Server::aiRoutes() {
  handle("GET /api/ia/proveedores", [this](Request&) -> asio::awaitable<Response> {
    json::object o;
    o["providers"] = n_.AI().Providers();
    o["default"] = n_.AI().Default();
    co_return writeJSON(200, o);
  });

  handle("POST /api/ia/proveedores/{id}", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto update = ai::UpdateFromJSON(*body);
    if (!update) co_return fail(400, update.error().message);
    if (auto done = n_.AI().Configure(req.Param("id"), *update); !done) co_return fail(400, done.error().message);
    // Reached only when Configure has succeeded, so a refused update publishes nothing.
    n_.publishPresence();
    json::object o;
    o["ok"] = true;
    co_return writeJSON(200, o);
  });

  handle("POST /api/ia/defecto", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto model = textField(*body, "model");
    if (!model) co_return fail(400, model.error().message);
    n_.AI().SetDefault(*model);
    json::object o;
    o["ok"] = true;
    co_return writeJSON(200, o);
  });

  // Shared by the two model lists. The handlers capture it by copy because aiRoutes has long
  // returned when a request comes in.
  auto listModels = [this](bool refresh) -> asio::awaitable<Result<std::vector<ai::ModelInfo>>> {
    co_return co_await n_.AI().Models(refresh);
  };

  handle("GET /api/ia/modelos", [this, listModels](Request& req) -> asio::awaitable<Response> {
    auto listed = co_await within(listModels(req.Query("refrescar") == "1"), kListLimit, kTimedOut);
    json::array models;
    // A timeout or an error gives an empty list with status 200, so the page still gets the
    // default model.
    if (listed) {
      for (const auto& m : *listed) models.push_back(ai::ToJSON(m));
    }
    n_.publishPresence();
    json::object o;
    o["models"] = std::move(models);
    o["default"] = n_.AI().Default();
    co_return writeJSON(200, o);
  });

  // The same list in OpenAI's shape, served under two paths. It never forces a refresh, and a
  // failure here too gives an empty list.
  Handler openAIModels = [listModels](Request&) -> asio::awaitable<Response> {
    auto listed = co_await within(listModels(false), kListLimit, kTimedOut);
    json::array data;
    if (listed) {
      for (const auto& m : *listed) data.push_back(openAIModel(m));
    }
    json::object o;
    o["object"] = "list";
    o["data"] = std::move(data);
    co_return writeJSON(200, o);
  };
  handle("GET /v1/models", openAIModels);
  handle("GET /api/ia/v1/models", openAIModels);

  Handler completions = [this](Request& req) -> asio::awaitable<Response> {
    using namespace asio::experimental::awaitable_operators;
    // Moved, not copied, as a chat body can be large. The rest of req is still needed, for
    // ClientGone here and for the stream in toResponse.
    std::string body = std::move(req.msg.body());
    // A client that leaves cancels the upstream call.
    auto answered = co_await (n_.AI().Complete(std::move(body)) || ClientGone(req));
    if (answered.index() == 1) co_return fail(503, "el cliente cerró la conexión");
    co_return toResponse(std::move(std::get<0>(answered)), req);
  };
  handle("POST /v1/chat/completions", completions);
  handle("POST /api/ia/v1/chat/completions", completions);

  handle("POST /api/dominios/asistente", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    auto purpose = textField(*body, "purpose");
    auto model = textField(*body, "model");
    if (!name || !purpose || !model) co_return fail(400, "cuerpo JSON inválido");
    co_return writeJSON(200, co_await nameAssistant(*name, *purpose, *model));
  });
}

// Runs from the cheapest check to the dearest: the form of the name, the local rules, the
// registry, then the model. Problems with the name are reported inside the object, so the route
// answers 200 for them. The arguments are taken by value because the coroutine outlives several
// waits.
asio::awaitable<json::object> Server::nameAssistant(std::string name, std::string purpose, std::string model) {
  json::object o;
  o["nombre"] = name;
  auto normal = names::NormalizeName(name);
  if (!normal) {
    json::array errors;
    errors.emplace_back(normal.error().message);
    o["errores"] = std::move(errors);
    // A name that can't be normalised has nothing to look up, so this short answer carries just
    // "nombre" and "errores".
    co_return o;
  }
  auto problems = names::PolicyCheck(*normal);
  o["nombre"] = *normal;
  // "errores" is null when the rules find nothing and an array otherwise, never an empty array.
  json::value errors = nullptr;
  if (!problems.empty()) {
    json::array a;
    for (const auto& p : problems) a.emplace_back(p);
    errors = std::move(a);
  }
  o["errores"] = errors;
  auto found = co_await within(n_.Names().Resolve(*normal), kReviewResolveLimit, kTimedOut);
  // Null when the lookup found nothing, failed or ran out of time.
  o["registro"] = found ? json::value(names::ToJSON(*found)) : json::value(nullptr);
  o["disponible"] = !found && problems.empty();

  if (model.empty()) model = n_.AI().Default();
  // No model is asked when none is chosen or set as default, or when the rules already reject the
  // name. "ia" is filled in all the same, so the page can read it in both cases.
  if (model.empty() || !problems.empty()) {
    json::object review;
    review["riesgo"] = "desconocido";
    review["motivo"] = "revisión IA no solicitada o nombre ya bloqueado por reglas";
    review["sugerencias"] = json::array();
    o["ia"] = std::move(review);
    co_return o;
  }
  json::object system;
  system["role"] = "system";
  system["content"] = kReviewPrompt;
  json::object user;
  user["role"] = "user";
  user["content"] = "Nombre: " + names::DisplayFQDN(*normal) + "\nUso declarado: " +
                    (purpose.empty() ? std::string("no indicado") : purpose);
  json::object chat;
  chat["model"] = model;
  // Zero keeps the model's choice of words as steady as it can be, so the same name tends to get
  // the same verdict.
  chat["temperature"] = 0;
  chat["messages"] = json::array{std::move(system), std::move(user)};
  // A coroutine lambda reads its captures through the lambda object, so ask is a named local that
  // lives until the wait below is over.
  auto ask = [this](std::string request) -> asio::awaitable<Result<std::pair<unsigned, std::string>>> {
    co_return co_await n_.AI().CompleteJSON(std::move(request));
  };
  auto answered = co_await within(ask(util::WriteCompact(chat)), kReviewLimit, kTimedOut);
  // A review that never came counts as an unavailable service.
  unsigned status = answered ? answered->first : 504;
  // With status 504 and no body, readReview gives "desconocido" and "IA no disponible (HTTP 504)";
  // the registry and rule results still reach the caller.
  json::object review = readReview(status, answered ? answered->second : std::string());
  // Set after the model's reply is taken over, so a "modelo" key in that reply can't stand in for
  // the model really asked.
  review["modelo"] = model;
  o["ia"] = std::move(review);
  co_return o;
}

}  // namespace korvel::portal
