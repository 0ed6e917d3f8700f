// The provider settings, their file, the views the portal shows, the
// detection of local servers and the model listings with their cache.
#include <fstream>

#include "ai/ai_fixture.hpp"
#include "util/state_file.hpp"

namespace korvel::ai {
namespace {

namespace json = boost::json;
using korvel::testing::ScriptedAnswer;

// The provider's view, copied out of the list.
std::optional<json::object> view(const json::array& providers, std::string_view id) {
  for (const auto& p : providers) {
    if (p.as_object().at("id").as_string() == id) return p.as_object();
  }
  return std::nullopt;
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

ScriptedAnswer jsonAnswer(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.pieces = {std::move(body)};
  return a;
}

using ManagerTest = AIFixture;

TEST_F(ManagerTest, AFreshNodeShowsFortyProvidersWithOnlyTheSimulatedOneOn) {
  auto providers = ai->Providers();
  ASSERT_EQ(providers.size(), 40u);
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& v = providers[i].as_object();
    EXPECT_EQ(v.at("id").as_string(), Catalogue()[i].ID);
    bool on = v.at("conf").as_object().at("enabled").as_bool();
    EXPECT_EQ(on, Catalogue()[i].ID == "simulado") << Catalogue()[i].ID;
    EXPECT_FALSE(v.at("has_key").as_bool());
    EXPECT_EQ(v.at("n_models").as_int64(), 0);
  }
  EXPECT_EQ(ai->Default(), "");
  auto models = io.Run(ai->Models(false));
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].ID, "simulado/contador");
  EXPECT_EQ(models[1].ID, "simulado/eco");
  EXPECT_EQ(models[2].ID, "simulado/inverso");
  for (const auto& m : models) EXPECT_EQ(m.Source, "catalogo");
}

TEST_F(ManagerTest, ChangesFollowTheirRulesAndSurviveARestart) {
  Update key;
  key.APIKey = "  sk-abcdefghijklmnop  ";
  key.Enabled = true;
  ASSERT_TRUE(ai->Configure("openai", key));
  Update eight;
  eight.APIKey = "12345678";
  ASSERT_TRUE(ai->Configure("groq", eight));
  Update bedrock;
  bedrock.Extra = std::map<std::string, std::string>{{"access_key_id", "AKIDEXAMPLE"}};
  ASSERT_TRUE(ai->Configure("bedrock", bedrock));
  Update region;
  region.Extra = std::map<std::string, std::string>{{"region", "  eu-west-3 "}};
  ASSERT_TRUE(ai->Configure("bedrock", region));
  ai->SetDefault("openai/gpt-4o");

  reopen();
  EXPECT_EQ(ai->Key("openai"), "sk-abcdefghijklmnop");
  auto providers = ai->Providers();
  auto openai = view(providers, "openai");
  EXPECT_TRUE(openai->at("has_key").as_bool());
  EXPECT_EQ(openai->at("key_hint").as_string(), "…mnop");
  EXPECT_TRUE(openai->at("conf").as_object().at("enabled").as_bool());
  auto groq = view(providers, "groq");
  EXPECT_TRUE(groq->at("has_key").as_bool());
  EXPECT_FALSE(groq->contains("key_hint"));
  auto bedrockConf = ai->conf("bedrock");
  EXPECT_EQ(bedrockConf.Extra.at("region"), "eu-west-3");
  EXPECT_EQ(bedrockConf.Extra.at("access_key_id"), "AKIDEXAMPLE");
  EXPECT_EQ(ai->baseURL(bedrockConf, *FindProvider("bedrock")), "https://bedrock-runtime.eu-west-3.amazonaws.com");
  bedrockConf.BaseURL = "http://127.0.0.1:9/";
  EXPECT_EQ(ai->baseURL(bedrockConf, *FindProvider("bedrock")), "http://127.0.0.1:9");
  EXPECT_EQ(ai->Default(), "openai/gpt-4o");

  // Keys live in the sealed store only.
  std::string config = fileText(dir.path() / "ia" / kConfigFile);
  EXPECT_EQ(config.find("sk-abcdefghijklmnop"), std::string::npos);
  EXPECT_NE(config.find("\n \"providers\""), std::string::npos) << config;

  Update clear;
  clear.APIKey = "";
  ASSERT_TRUE(ai->Configure("openai", clear));
  EXPECT_EQ(ai->Key("openai"), "");
}

TEST_F(ManagerTest, RefusedChangesWriteNothing) {
  auto before = fileText(dir.path() / "ia" / kConfigFile);
  struct Case {
    const char* provider;
    std::optional<std::string> base;
    const char* error;
  };
  const Case cases[] = {
      {"nadie", std::nullopt, "proveedor desconocido \"nadie\""},
      {"openai", "ftp://127.0.0.1/v1", "sólo se admiten"},
      {"openai", "https://yo:clave@127.0.0.1/v1", "usuario"},
  };
  for (const auto& c : cases) {
    Update u;
    u.Enabled = true;
    u.BaseURL = c.base;
    u.APIKey = "sk-nunca-guardada-123";
    auto done = ai->Configure(c.provider, u);
    ASSERT_FALSE(done) << c.provider;
    EXPECT_NE(done.error().message.find(c.error), std::string::npos) << done.error().message;
    EXPECT_EQ(ai->Key(c.provider), "");
  }
  EXPECT_EQ(fileText(dir.path() / "ia" / kConfigFile), before);
}

TEST_F(ManagerTest, SharingStaysOffAndAnOwnerChangeClearsAuto) {
  auto body = ParsedBody(R"({"shared": true, "enabled": true})").as_object();
  auto u = UpdateFromJSON(body);
  ASSERT_TRUE(u);
  ASSERT_TRUE(ai->Configure("ollama", *u));
  EXPECT_FALSE(ai->conf("ollama").Shared);
  EXPECT_FALSE(ai->conf("ollama").Auto);

  for (const char* bad : {R"({"enabled": "yes"})", R"({"extra": {"region": 3}})", R"({"api_key": 12})"}) {
    auto parsed = UpdateFromJSON(ParsedBody(bad).as_object());
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().message.starts_with("JSON inválido")) << parsed.error().message;
  }
}

TEST_F(ManagerTest, ADamagedSettingsFileIsSetAsideNotOverwritten) {
  ai.reset();
  std::filesystem::create_directories(dir.path() / "ia");
  util::WriteFileAtomic(dir.path() / "ia" / kConfigFile, "{ esto no es json");
  reopen();
  EXPECT_TRUE(ai->conf("simulado").Enabled);
  bool setAside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "ia")) {
    if (e.path().filename().string().starts_with(std::string(kConfigFile) + ".corrupto-")) setAside = true;
  }
  EXPECT_TRUE(setAside);
}

TEST_F(ManagerTest, AutoDetectionSwitchesOnAnsweringServersOnceAndRespectsTheOwner) {
  opts.probeURL = [this](const ProviderDef& row) {
    return row.ID == "ollama" ? upstream.BaseURL() + "/v1" : std::string("http://127.0.0.1:9/v1");
  };
  reopen();
  upstream.On("GET", "/v1/models", jsonAnswer(200, R"({"data":[{"id":"qwen2.5"},{"id":"llama3.2"}]})"));
  auto found = io.Run(ai->AutoDetect());
  EXPECT_EQ(found, std::vector<std::string>{"ollama"});
  EXPECT_TRUE(ai->conf("ollama").Enabled);
  EXPECT_TRUE(ai->conf("ollama").Auto);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "[IA] proveedores locales detectados: ollama");
  EXPECT_EQ(view(ai->Providers(), "ollama")->at("n_models").as_int64(), 2);
  auto models = io.Run(ai->Models(false));
  EXPECT_EQ(models.size(), 5u);  // cached by the probe: no new listing
  EXPECT_EQ(upstream.Requests().size(), 1u);

  // The owner switches it off: later starts leave it alone.
  Update off;
  off.Enabled = false;
  ASSERT_TRUE(ai->Configure("ollama", off));
  reopen();
  EXPECT_TRUE(io.Run(ai->AutoDetect()).empty());
  EXPECT_FALSE(ai->conf("ollama").Enabled);
  EXPECT_EQ(upstream.Requests().size(), 1u);
}

TEST_F(ManagerTest, ListingsAreParsedCachedAndRefreshed) {
  useFake("openai", "sk-test-key-123456");
  upstream.On("GET", "/models",
              jsonAnswer(200, R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"},{"name":""}]})"));
  auto first = io.Run(ai->Models(false));
  auto second = io.Run(ai->Models(false));
  EXPECT_EQ(upstream.Requests().size(), 1u);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0].ID, "openai/gpt-a");
  EXPECT_EQ(second[0].Source, "api");
  EXPECT_EQ(upstream.Requests()[0].headers.at("authorization"), "Bearer sk-test-key-123456");
  (void)io.Run(ai->Models(true));
  EXPECT_EQ(upstream.Requests().size(), 2u);
}

TEST_F(ManagerTest, AFailedListingFallsBackToTheCatalogueAndShowsItsError) {
  useFake("openai", "sk-test-key-123456");
  std::string page = "<html>" + std::string(400, 'x') + "</html>";
  upstream.On("GET", "/models", jsonAnswer(401, "  " + page + "\n"));
  auto models = io.Run(ai->Models(false));
  std::size_t fromCatalogue = 0;
  for (const auto& m : models) fromCatalogue += m.Provider == "openai" && m.Source == "catalogo";
  EXPECT_EQ(fromCatalogue, FindProvider("openai")->Models.size());
  auto v = view(ai->Providers(), "openai");
  EXPECT_EQ(v->at("error").as_string(), "HTTP 401: " + page.substr(0, 200) + "…");
}

TEST_F(ManagerTest, ProvidersWithoutARequestListTheirOwnWay) {
  useFake("azure", "azure-key-123456789", {{"deployments", " uno , , dos "}});
  useFake("perplexity", "pplx-key-123456789");  // no usable listing
  Update keyless;
  keyless.Enabled = true;
  ASSERT_TRUE(ai->Configure("mistral", keyless));
  auto models = io.Run(ai->Models(false));
  std::vector<std::string> azure;
  std::size_t perplexity = 0;
  for (const auto& m : models) {
    if (m.Provider == "azure") azure.push_back(m.Name);
    if (m.Provider == "perplexity") ++perplexity;
  }
  EXPECT_EQ(azure, (std::vector<std::string>{"dos", "uno"}));  // sorted by id in the list
  EXPECT_EQ(perplexity, FindProvider("perplexity")->Models.size());
  EXPECT_EQ(view(ai->Providers(), "mistral")->at("error").as_string(), "falta la clave de API");
  EXPECT_TRUE(upstream.Requests().empty());

  Update none;
  none.Extra = std::map<std::string, std::string>{{"deployments", " , "}};
  ASSERT_TRUE(ai->Configure("azure", none));
  (void)io.Run(ai->Models(false));
  EXPECT_EQ(view(ai->Providers(), "azure")->at("error").as_string(), "indica tus despliegues en «deployments»");
}

TEST(ParseModelListTest, TakesTheFirstNameOfEachObject) {
  struct Case {
    const char* body;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"a"},{"id":"b"}]})", {"a", "b"}},
      {R"([{"name":"x"},{"model":"y"},{"modelId":"z"},{"other":1}])", {"x", "y", "z"}},
      {R"({"models":[{"name":"models/gemini-2.5-pro"}]})", {"gemini-2.5-pro"}},
      {R"({"modelSummaries":[{"modelId":"amazon.nova-pro-v1:0"}]})", {"amazon.nova-pro-v1:0"}},
      {R"({"data":["a","b"]})", {}},
      {R"({"data":"x","results":[{"id":"r"}]})", {"r"}},
      {R"({"id":"",  "data":[{"id":"","name":"n"}]})", {"n"}},
      {"no es json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseModelList(c.body), c.names) << c.body;
}

}  // namespace
}  // namespace korvel::ai
