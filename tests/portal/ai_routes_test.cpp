// The AI routes over a real portal: settings, the model list, the name
// review through a model, and a client that leaves mid-answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "ai/fake_upstream.hpp"
#include "ai/manager.hpp"
#include "portal/portal_fixture.hpp"
#include "util/json.hpp"

namespace korvel::portal {
namespace {

namespace json = boost::json;
using korvel::testing::FakeUpstream;
using testing::Portal;
using testing::RawClient;
using korvel::testing::ScriptedAnswer;
using namespace std::chrono_literals;

// Builds the smallest chat completion that the portal reads: one choice with one assistant
// message. The whole body goes out as a single piece, and status lets a test pair it with an HTTP
// error.
ScriptedAnswer completionSaying(const std::string& text, int status = 200) {
  json::object message;
  message["role"] = "assistant";
  message["content"] = text;
  json::object choice;
  choice["message"] = message;
  json::object body;
  body["choices"] = json::array{choice};
  ScriptedAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.pieces = {util::WriteCompact(body)};
  return a;
}

class AIRoutesTest : public ::testing::Test {
 protected:
  // The custom OpenAI-style provider, pointed at the fake.
  void useFake() {
    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test is
    // marked as failed but keeps running.
    json::object body;
    body["enabled"] = true;
    body["base_url"] = upstream.BaseURL();
    auto r = portal.Post("/api/ia/proveedores/personalizado", util::WriteCompact(body), portal.tokenHeader());
    ASSERT_EQ(r.status(), 200u) << r.body();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. It also requires
  // status 200 from the portal in each review, even when the model itself fails.
  json::value review(const std::string& name, const std::string& model) {
    json::object body;
    body["name"] = name;
    body["model"] = model;
    auto r = portal.Post("/api/dominios/asistente", util::WriteCompact(body), portal.tokenHeader());
    EXPECT_EQ(r.status(), 200u) << r.body();
    return json::parse(r.body());
  }

  // Members are destroyed in reverse order, so the portal goes first and the fake it may still be
  // calling outlives it. Keep this order.
  FakeUpstream upstream;
  Portal portal;
};

TEST_F(AIRoutesTest, SettingsAndTheModelList) {
  auto unknown = portal.Post("/api/ia/proveedores/nadie", R"({"enabled":true})", portal.tokenHeader());
  EXPECT_EQ(unknown.status(), 400u);
  EXPECT_EQ(unknown.text("error"), "proveedor desconocido \"nadie\"");
  // "sí" is a string where a boolean is needed, and it must be refused rather than taken as true.
  auto badType = portal.Post("/api/ia/proveedores/openai", R"({"enabled":"sí"})", portal.tokenHeader());
  EXPECT_EQ(badType.status(), 400u);

  ASSERT_EQ(portal.Post("/api/ia/defecto", R"({"model":"simulado/eco"})", portal.tokenHeader()).status(), 200u);
  auto models = portal.Get("/api/ia/modelos?refrescar=1", portal.tokenHeader());
  ASSERT_EQ(models.status(), 200u);
  auto v = json::parse(models.body());
  EXPECT_EQ(v.at("default").as_string(), "simulado/eco");
  // No provider has been enabled here, so the three models are the simulated ones. Their number
  // and the first id are fixed here and change with that list.
  ASSERT_EQ(v.at("models").as_array().size(), 3u);
  EXPECT_EQ(v.at("models").at(0).at("id").as_string(), "simulado/contador");

  auto providers = json::parse(portal.Get("/api/ia/proveedores", portal.tokenHeader()).body());
  EXPECT_EQ(providers.at("providers").as_array().size(), 40u);
  EXPECT_EQ(providers.at("default").as_string(), "simulado/eco");

  // Without the token, nothing.
  EXPECT_EQ(portal.Post("/v1/chat/completions", R"({"model":"simulado/eco"})").status(), 401u);
}

// One name goes through a usable answer, plain prose and a failing model, and then two reviews
// must not reach the model at all. Each On() sets the answer for the reviews that follow it.
TEST_F(AIRoutesTest, TheNameReviewTakesTheModelsJSONOrSaysWhyNot) {
  useFake();
  upstream.On("POST", "/chat/completions",
              completionSaying("Claro.\n{\"riesgo\":\"alto\",\"motivo\":\"suplanta\",\n\"sugerencias\":[\"otra\"]}\nFin"));
  auto v = review("casa-pepe.korvel", "personalizado/revisor");
  const auto& ia = v.at("ia");
  EXPECT_EQ(ia.at("riesgo").as_string(), "alto");
  EXPECT_EQ(ia.at("motivo").as_string(), "suplanta");
  EXPECT_EQ(ia.at("modelo").as_string(), "personalizado/revisor");
  EXPECT_TRUE(v.at("disponible").as_bool());

  // The first request the fake received shows what the portal really sent. The provider prefix
  // picks the route and is removed: "personalizado/revisor" arrives as "revisor".
  auto sent = json::parse(upstream.Requests().at(0).body);
  EXPECT_EQ(sent.at("model").as_string(), "revisor");
  // as_int64() throws for a floating-point value, so temperature must be sent as 0 and not 0.0.
  EXPECT_EQ(sent.at("temperature").as_int64(), 0);
  const auto& msgs = sent.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].at("content").as_string().ends_with(
      "Responde SOLO con JSON: {\"riesgo\":\"bajo|medio|alto\",\"motivo\":\"...\",\"sugerencias\":[\"...\"]}"));
  EXPECT_EQ(msgs[1].at("content").as_string(), "Nombre: casa-pepe.korvel\nUso declarado: no indicado");

  upstream.On("POST", "/chat/completions", completionSaying("Me parece un nombre estupendo"));
  auto prose = review("casa-pepe.korvel", "personalizado/revisor").at("ia");
  EXPECT_EQ(prose.at("riesgo").as_string(), "desconocido");
  // The reason quotes the model but cuts it short: of the 29 characters in the reply, the first 16
  // remain, followed by an ellipsis.
  EXPECT_EQ(prose.at("motivo").as_string(), "La IA respondió sin el formato esperado: Me parece un nom…");

  upstream.On("POST", "/chat/completions", completionSaying("", 500));
  auto down = review("casa-pepe.korvel", "personalizado/revisor").at("ia");
  EXPECT_EQ(down.at("motivo").as_string(), "IA no disponible (HTTP 500)");

  // Rule problems, or no model at all: no question is asked.
  std::size_t asked = upstream.Requests().size();
  auto blocked = review("banco-santander.korvel", "personalizado/revisor").at("ia");
  EXPECT_EQ(blocked.at("motivo").as_string(), "revisión IA no solicitada o nombre ya bloqueado por reglas");
  EXPECT_FALSE(blocked.as_object().contains("modelo"));
  (void)review("casa-pepe.korvel", "");
  EXPECT_EQ(upstream.Requests().size(), asked);
}

// When the client closes its connection, the portal must drop its own call to the model instead of
// reading the answer to the end. Streamed and whole answers are both tried.
TEST_F(AIRoutesTest, AClientThatLeavesEndsTheUpstreamCall) {
  useFake();
  for (bool stream : {true, false}) {
    FakeUpstream slow;
    ScriptedAnswer a;
    a.headers = {{"Content-Type", stream ? "text/event-stream" : "application/json"}};
    a.pieces = {"data: {}\n\n", "data: {}\n\n", "data: {}\n\n", "data: [DONE]\n\n"};
    a.chunked = true;
    // The gaps between pieces keep the answer unfinished when the client leaves, about 200 ms
    // after the model was asked.
    a.gap = 700ms;
    slow.On("POST", "/chat/completions", a);
    json::object conf;
    // Only the address changes. The provider stays enabled from useFake(), and each round points
    // it at that round's own slow server.
    conf["base_url"] = slow.BaseURL();
    ASSERT_EQ(portal.Post("/api/ia/proveedores/personalizado", util::WriteCompact(conf), portal.tokenHeader()).status(),
              200u);

    // The request is written by hand on a raw socket because the test has to close the connection
    // in the middle of the answer.
    RawClient client(portal.server->Port());
    std::string body = stream ? R"({"model":"personalizado/m","stream":true})" : R"({"model":"personalizado/m"})";
    client.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: " + portal.hostHeader() + "\r\nX-Korvel-Token: " +
                portal.token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    // The model call must have started before the client leaves, or there would be nothing to
    // cancel.
    ASSERT_TRUE(slow.WaitRequests(1, 5s));
    std::this_thread::sleep_for(200ms);
    client.socket.close();
    // Polls until the fake sees the connection drop. The deadline turns a missing cancel into a
    // failed check instead of a test that hangs.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!slow.SawClientGoAway() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(slow.SawClientGoAway()) << (stream ? "stream" : "whole answer");
  }
}

}  // namespace
}  // namespace korvel::portal
