// The completion engine: model resolution, the simulated models, the event
// stream, and what each adapter sends to (and reads from) a provider.
#include "ai/ai_fixture.hpp"
#include "ai/raw_json.hpp"

namespace korvel::ai {
namespace {

namespace json = boost::json;
using korvel::testing::ScriptedAnswer;

ScriptedAnswer jsonAnswer(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.pieces = {std::move(body)};
  return a;
}

// A request for model with these (role, text) messages.
json::object chat(const std::string& model, const std::vector<std::pair<std::string, std::string>>& turns) {
  json::array msgs;
  for (const auto& [role, text] : turns) {
    json::object m;
    m["role"] = role;
    m["content"] = text;
    msgs.push_back(std::move(m));
  }
  json::object r;
  r["model"] = model;
  r["messages"] = std::move(msgs);
  return r;
}

json::object userSays(const std::string& model, const std::string& text) { return chat(model, {{"user", text}}); }

std::string errorMessage(const std::string& body) {
  auto v = ParsedBody(body);
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("message").as_string());
}

// The "data: " events of a stream, without [DONE].
std::vector<json::object> events(const std::string& stream, bool* done) {
  std::vector<json::object> out;
  *done = false;
  std::size_t at = 0;
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    auto end = stream.find("\n\n", at);
    std::string data = stream.substr(at + 6, end - at - 6);
    at = end;
    if (data == "[DONE]") {
      *done = true;
      continue;
    }
    out.push_back(ParsedBody(data).as_object());
  }
  return out;
}

using EngineTest = AIFixture;

TEST_F(EngineTest, SimulatedModelsAnswerLocally) {
  struct Case {
    const char* model;
    const char* input;
    const char* reply;
    std::int64_t prompt;
    std::int64_t completion;
  };
  const Case cases[] = {
      {"simulado/inverso", "hola", "aloh", 1, 1},
      {"simulado/inverso", "añú ✓", "✓ úña", 2, 2},
      {"simulado/contador", "dos palabras", "Tu mensaje tiene 2 palabras y 12 caracteres.", 2, 8},
      {"simulado/eco", "hola", "[simulado/eco] Has dicho: hola", 1, 4},
      {"simulado/otro", "", "[simulado/eco] Has dicho: ", 0, 3},
  };
  for (const auto& c : cases) {
    auto a = complete(userSays(c.model, c.input));
    ASSERT_EQ(a.status, 200u) << a.body;
    auto v = ParsedBody(a.body);
    EXPECT_EQ(ExtractText(a.body), c.reply) << c.model;
    EXPECT_EQ(v.at("model").as_string(), c.model);
    EXPECT_EQ(v.at("object").as_string(), "chat.completion");
    EXPECT_TRUE(v.at("id").as_string().starts_with("korvel-"));
    EXPECT_EQ(v.at("usage").at("prompt_tokens").as_int64(), c.prompt) << c.model;
    EXPECT_EQ(v.at("usage").at("completion_tokens").as_int64(), c.completion) << c.model;
    EXPECT_EQ(v.at("usage").at("total_tokens").as_int64(), c.prompt + c.completion);
  }
}

TEST_F(EngineTest, AStreamOfABuiltAnswerHasTheRoleOneChunkPerWordAndTheStop) {
  auto r = userSays("simulado/eco", "uno dos");
  r["stream"] = true;
  auto a = complete(r);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "text/event-stream");
  EXPECT_TRUE(a.noCache);
  bool done = false;
  auto chunks = events(bodyOf(a), &done);
  EXPECT_TRUE(done);
  ASSERT_EQ(chunks.size(), 7u);  // the role, five pieces, the stop
  EXPECT_EQ(chunks.front().at("choices").at(0).at("delta").at("role").as_string(), "assistant");
  std::string text;
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    const auto& choice = chunks[i].at("choices").at(0);
    EXPECT_TRUE(choice.at("finish_reason").is_null());
    text += choice.at("delta").at("content").as_string();
  }
  EXPECT_EQ(text, "[simulado/eco] Has dicho: uno dos");
  EXPECT_EQ(chunks.back().at("choices").at(0).at("finish_reason").as_string(), "stop");
  EXPECT_TRUE(chunks.back().at("choices").at(0).at("delta").as_object().empty());
  for (const auto& c : chunks) {
    EXPECT_EQ(c.at("object").as_string(), "chat.completion.chunk");
    EXPECT_EQ(c.at("model").as_string(), "simulado/eco");
    EXPECT_EQ(c.at("id"), chunks[0].at("id"));
  }
}

TEST_F(EngineTest, RequestsThatCannotBeServedSayWhy) {
  useFake("openai");  // on, without a key
  struct Case {
    std::string body;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"{no", 400, "JSON inválido: "},
      {R"({"model":"simulado/eco","max_tokens":1.5,"messages":[]})", 400, "JSON inválido: "},
      {R"({"model":"simulado/eco","messages":"hola"})", 400, "JSON inválido: "},
      {R"({"model":"simulado/eco","stream":"sí"})", 400, "JSON inválido: "},
      {R"({"messages":[]})", 404, "no se indicó modelo y no hay modelo por defecto"},
      {R"({"model":"red/x"})", 404, "los modelos de red ya no están disponibles: la IA es sólo local"},
      {R"({"model":"gpt-4o"})", 404, "modelo \"gpt-4o\" no encontrado: usa el formato proveedor/modelo"},
      {R"({"model":"groq/llama"})", 403, "el proveedor groq no está activado"},
      {R"({"model":"openai/gpt-4o"})", 401, "falta la clave de API de OpenAI"},
      {R"({"model":"openai/gpt-4o","stream":true})", 401, "falta la clave de API de OpenAI"},
  };
  for (const auto& c : cases) {
    auto a = complete(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(errorMessage(a.body).starts_with(c.message)) << c.body << " → " << a.body;
    auto v = ParsedBody(a.body);
    EXPECT_EQ(v.at("error").at("type").as_string(), "korvel_error");
    EXPECT_EQ(v.at("error").at("code").as_int64(), c.status);
  }
  EXPECT_TRUE(upstream.Requests().empty());
}

TEST_F(EngineTest, TheDefaultModelAndListedBareNamesResolve) {
  ai->SetDefault("simulado/inverso");
  auto a = complete(R"({"messages":[{"role":"user","content":"abc"}]})");
  EXPECT_EQ(ExtractText(a.body), "cba");

  useFake("openai", "sk-test-key-123456");
  upstream.On("GET", "/models", jsonAnswer(200, R"({"data":[{"id":"mi-modelo"}]})"));
  upstream.On("POST", "/chat/completions", jsonAnswer(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  EXPECT_EQ(complete(userSays("mi-modelo", "x")).status, 404u);
  (void)io.Run(ai->Models(false));
  auto routed = complete(userSays("mi-modelo", "x"));
  EXPECT_EQ(routed.status, 200u) << routed.body;
  EXPECT_EQ(ExtractText(routed.body), "ok");
}

TEST_F(EngineTest, OpenAIStyleProvidersGetTheRequestAlmostUnchanged) {
  useFake("openrouter", "sk-or-123456789");
  upstream.On("POST", "/chat/completions", jsonAnswer(200, R"({"id":"x","choices":[],"n":123456789012345678901234567890})"));
  std::string raw =
      R"({"model":"openrouter/meta/llama-3","messages":[{"role":"user","content":"hola"}],)"
      R"("tools":[{"type":"function","function":{"name":"f"}}],"seed":123456789012345678901234567890,"stream":false})";
  auto a = complete(raw);
  ASSERT_EQ(a.status, 200u) << a.body;
  // The provider's answer, byte for byte.
  EXPECT_EQ(a.body, R"({"id":"x","choices":[],"n":123456789012345678901234567890})");
  ASSERT_EQ(upstream.Requests().size(), 1u);
  auto sent = upstream.Requests()[0];
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-or-123456789");
  EXPECT_EQ(sent.headers.at("x-title"), "Korvel");
  EXPECT_TRUE(sent.headers.contains("http-referer"));
  EXPECT_NE(sent.body.find(R"("seed":123456789012345678901234567890)"), std::string::npos) << sent.body;
  auto v = ParsedBody(sent.body);
  EXPECT_EQ(v.at("model").as_string(), "meta/llama-3");
  EXPECT_EQ(v.at("stream").as_bool(), false);
  EXPECT_EQ(v.at("tools").at(0).at("function").at("name").as_string(), "f");
}

TEST_F(EngineTest, ProviderErrorsAndOversizedAnswers) {
  useFake("openai", "sk-test-key-123456");
  upstream.On("POST", "/chat/completions", jsonAnswer(429, R"({"error":{"message":"despacio"}})"));
  auto a = complete(userSays("openai/gpt-4o", "x"));
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(a.body, R"({"error":{"message":"despacio"}})");

  upstream.On("POST", "/chat/completions", jsonAnswer(200, std::string(kMaxAnswerBytes + 10, ' ')));
  auto big = complete(userSays("openai/gpt-4o", "x"));
  EXPECT_EQ(big.status, 502u);
  EXPECT_EQ(errorMessage(big.body), kAnswerTooLarge);

  Update gone;
  gone.BaseURL = "http://127.0.0.1:9";
  ASSERT_TRUE(ai->Configure("openai", gone));
  EXPECT_EQ(complete(userSays("openai/gpt-4o", "x")).status, 502u);
}

TEST_F(EngineTest, AzureCallsItsDeploymentWithItsKeyHeader) {
  useFake("azure", "azure-key-123456789", {{"api_version", "2025-01-01"}});
  upstream.On("POST", "/openai/deployments/", jsonAnswer(200, R"({"choices":[]})"));
  auto a = complete(userSays("azure/mi despliegue", "x"));
  ASSERT_EQ(a.status, 200u) << a.body;
  auto sent = upstream.Requests().at(0);
  EXPECT_EQ(sent.target, "/openai/deployments/mi%20despliegue/chat/completions?api-version=2025-01-01");
  EXPECT_EQ(sent.headers.at("api-key"), "azure-key-123456789");
  EXPECT_FALSE(sent.headers.contains("authorization"));
}

TEST_F(EngineTest, StreamsPassThroughPieceByPiece) {
  useFake("openai", "sk-test-key-123456");
  ScriptedAnswer sse;
  sse.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  sse.pieces = {"data: {\"a\":", "1}\n\n", "data: [DONE]\n\n"};
  sse.gap = std::chrono::milliseconds(30);
  upstream.On("POST", "/chat/completions", sse);
  auto r = userSays("openai/gpt-4o", "x");
  r["stream"] = true;
  auto a = complete(r);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "text/event-stream; charset=utf-8");
  EXPECT_TRUE(a.noCache);
  EXPECT_EQ(bodyOf(a), "data: {\"a\":1}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(ParsedBody(upstream.Requests().at(0).body).at("stream").as_bool(), true);
}

TEST_F(EngineTest, AnthropicGetsItsOwnShapeAndStreamsAreBuiltFromTheWholeAnswer) {
  useFake("anthropic", "sk-ant-123456789");
  upstream.On("POST", "/messages",
              jsonAnswer(200, R"({"content":[{"type":"text","text":"hola "},{"type":"tool_use"},)"
                              R"({"type":"text","text":"mundo"}],"usage":{"input_tokens":7,"output_tokens":2}})"));
  json::object r = chat("anthropic/claude-sonnet-4-5", {{"system", "sé breve"},
                                                        {"user", "uno"},
                                                        {"assistant", "dos"},
                                                        {"developer", "en español"},
                                                        {"tool", "tres"}});
  r["temperature"] = 0.5;
  r["stream"] = true;
  auto a = complete(r);
  ASSERT_EQ(a.status, 200u);
  bool done = false;
  auto chunks = events(bodyOf(a), &done);
  EXPECT_TRUE(done);
  EXPECT_EQ(chunks.front().at("model").as_string(), "anthropic/claude-sonnet-4-5");

  auto sent = upstream.Requests().at(0);
  EXPECT_EQ(sent.headers.at("x-api-key"), "sk-ant-123456789");
  EXPECT_EQ(sent.headers.at("anthropic-version"), "2023-06-01");
  auto v = ParsedBody(sent.body);
  EXPECT_EQ(v.at("model").as_string(), "claude-sonnet-4-5");
  EXPECT_EQ(v.at("max_tokens").as_int64(), 1024);
  EXPECT_EQ(v.at("system").as_string(), "sé breve\n\nen español");
  EXPECT_EQ(v.at("temperature").as_double(), 0.5);
  const auto& sentMsgs = v.at("messages").as_array();
  ASSERT_EQ(sentMsgs.size(), 3u);
  EXPECT_EQ(sentMsgs[2].at("role").as_string(), "user");  // "tool" becomes a user turn

  r["stream"] = false;
  auto whole = complete(r);
  EXPECT_EQ(ExtractText(whole.body), "hola mundo");
  EXPECT_EQ(ParsedBody(whole.body).at("usage").at("total_tokens").as_int64(), 9);

  upstream.On("POST", "/messages", jsonAnswer(200, "<html>"));
  auto bad = complete(r);
  EXPECT_EQ(bad.status, 502u);
  EXPECT_EQ(errorMessage(bad.body), "respuesta de Anthropic no válida");
}

TEST_F(EngineTest, BedrockSignsWithAnAccessKeyOrSendsABearerKey) {
  useFake("bedrock", "secreto-de-aws-123", {{"access_key_id", "AKIDEXAMPLE"}, {"region", "eu-west-1"}});
  upstream.On("POST", "/model/",
              jsonAnswer(200, R"({"output":{"message":{"content":[{"text":"hecho"}]}},)"
                              R"("usage":{"inputTokens":3,"outputTokens":1}})"));
  json::object r = userSays("bedrock/anthropic.claude-3-5-sonnet-20240620-v1:0", "x");
  r["max_tokens"] = 50;
  auto a = complete(r);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(ExtractText(a.body), "hecho");
  auto sent = upstream.Requests().at(0);
  EXPECT_EQ(sent.target, "/model/anthropic.claude-3-5-sonnet-20240620-v1:0/converse");
  EXPECT_TRUE(sent.headers.at("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
  EXPECT_NE(sent.headers.at("authorization").find("/eu-west-1/bedrock/aws4_request"), std::string::npos);
  EXPECT_TRUE(sent.headers.contains("x-amz-date"));
  auto v = ParsedBody(sent.body);
  EXPECT_EQ(v.at("inferenceConfig").at("maxTokens").as_int64(), 50);
  EXPECT_EQ(v.at("messages").at(0).at("content").at(0).at("text").as_string(), "x");
  EXPECT_FALSE(v.as_object().contains("system"));

  Update bearer;
  bearer.Extra = std::map<std::string, std::string>{{"access_key_id", ""}};
  ASSERT_TRUE(ai->Configure("bedrock", bearer));
  (void)complete(userSays("bedrock/meta/llama", "x"));
  sent = upstream.Requests().at(1);
  EXPECT_EQ(sent.target, "/model/meta%2Fllama/converse");
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer secreto-de-aws-123");
}

TEST_F(EngineTest, ReplicatePollsOnlyItsOwnHostUntilThePredictionEnds) {
  opts.replicatePoll = std::chrono::milliseconds(10);
  reopen();
  useFake("replicate", "r8-key-123456789");
  std::string poll = upstream.BaseURL() + "/predictions/p1";
  upstream.On("POST", "/models/",
              jsonAnswer(201, R"({"status":"processing","urls":{"get":")" + poll + R"("}})"));
  upstream.On("GET", "/predictions/p1", jsonAnswer(200, R"({"status":"succeeded","output":["ho","la"]})"));
  auto r = chat("replicate/meta/meta-llama-3-8b-instruct", {{"system", "s"}, {"user", "a"}, {"assistant", "b"}, {"user", "c"}});
  auto a = complete(r);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(ExtractText(a.body), "hola");
  auto reqs = upstream.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/models/meta/meta-llama-3-8b-instruct/predictions");
  EXPECT_EQ(reqs[0].headers.at("prefer"), "wait=60");
  auto input = ParsedBody(reqs[0].body).at("input");
  EXPECT_EQ(input.at("prompt").as_string(), "Usuario: a\nAsistente: b\nUsuario: c\nAsistente:");
  EXPECT_EQ(input.at("system_prompt").as_string(), "s");
  EXPECT_EQ(input.at("max_new_tokens").as_int64(), 1024);
  EXPECT_EQ(reqs[1].headers.at("authorization"), "Bearer r8-key-123456789");

  // A polling address elsewhere never receives the key.
  upstream.On("POST", "/models/",
              jsonAnswer(201, R"({"status":"starting","urls":{"get":"http://127.0.0.2:1/p"}})"));
  auto elsewhere = complete(userSays("replicate/a/b", "x"));
  EXPECT_EQ(elsewhere.status, 502u);
  EXPECT_EQ(errorMessage(elsewhere.body), "Replicate: estado starting <nil>");
  EXPECT_EQ(upstream.Requests().size(), 3u);
}

TEST_F(EngineTest, CompleteJSONNeverStreamsAndHidesTheParserMessage) {
  auto r = userSays("simulado/inverso", "ab");
  r["stream"] = true;
  auto [status, body] = io.Run(ai->CompleteJSON(util::WriteCompact(r)));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(ExtractText(body), "ba");
  auto [badStatus, badBody] = io.Run(ai->CompleteJSON("{"));
  EXPECT_EQ(badStatus, 400u);
  EXPECT_EQ(errorMessage(badBody), "JSON inválido");
  auto refused = ai->HandleRemote();
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(errorMessage(refused.body), kNotShared);
}

TEST(ExtractTextTest, ReadsStringsAndTextParts) {
  EXPECT_EQ(ExtractText(R"({"choices":[{"message":{"content":"a"}}]})"), "a");
  EXPECT_EQ(ExtractText(R"({"choices":[{"message":{"content":[{"text":"a"},{"type":"image"},"x",{"text":"b"}]}}]})"),
            "ab");
  EXPECT_EQ(ExtractText(R"({"choices":[]})"), "");
  EXPECT_EQ(ExtractText("no"), "");
}

TEST(RawJSONTest, MembersKeepTheirBytesWhileSomeAreReplaced) {
  std::string valid = R"( {"a" : [1,{"x":"]"}], "model":"x", "b":{"c":"}\"{"}, "n":123456789012345678901234567890 } )";
  auto out = WithMembers(valid, {{"model", "\"y\""}, {"stream", "false"}});
  EXPECT_EQ(out, R"({"a":[1,{"x":"]"}],"model":"y","b":{"c":"}\"{"},"n":123456789012345678901234567890,"stream":false})");
  EXPECT_EQ(WithMembers("[1]", {{"model", "\"y\""}}), R"({"model":"y"})");
}

}  // namespace
}  // namespace korvel::ai
