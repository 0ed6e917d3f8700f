// The provider catalogue: its order, its flags, and its JSON form.
#include "ai/catalogue.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

namespace korvel::ai {
namespace {

TEST(AiCatalogue, FortyRowsInTheirOrderWithTheirFlags) {
  const std::vector<std::string> order = {
      "openai",     "anthropic", "gemini",     "xai",        "mistral",    "groq",       "deepseek",
      "cohere",     "together",  "fireworks",  "openrouter", "perplexity", "azure",      "bedrock",
      "huggingface", "replicate", "cerebras",  "moonshot",   "zhipu",      "dashscope",  "nvidia",
      "sambanova",  "deepinfra", "hyperbolic", "novita",     "siliconflow", "ai21",      "minimax",
      "nebius",     "scaleway",  "github",     "cloudflare", "ollama",     "lmstudio",   "llamacpp",
      "vllm",       "localai",   "jan",        "personalizado", "simulado"};
  const auto& c = Catalogue();
  ASSERT_EQ(c.size(), 40u);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].ID, order[i]) << i;

  const std::set<std::string> local = {"ollama", "lmstudio", "llamacpp", "vllm", "localai", "jan", "simulado"};
  const std::set<std::string> noModels = {"perplexity", "ai21", "minimax", "cloudflare"};
  const std::set<std::string> modelsURL = {"cohere", "github"};
  const std::set<std::string> noWeb = {"personalizado", "simulado"};
  for (const auto& p : c) {
    EXPECT_EQ(p.Local, local.contains(p.ID)) << p.ID;
    EXPECT_EQ(p.NeedsKey, !p.Local && p.ID != "personalizado") << p.ID;
    EXPECT_EQ(p.NoModels, noModels.contains(p.ID)) << p.ID;
    EXPECT_EQ(!p.ModelsURL.empty(), modelsURL.contains(p.ID)) << p.ID;
    EXPECT_EQ(p.Web.empty(), noWeb.contains(p.ID)) << p.ID;
    EXPECT_FALSE(p.BaseURL.ends_with('/')) << p.ID;
    if (p.Kind != "mock") {
      EXPECT_TRUE(p.BaseURL.starts_with(p.Local || p.ID == "personalizado" ? "http://127.0.0.1:" : "https://"))
          << p.ID;
    }
  }
  EXPECT_EQ(FindProvider("simulado")->Kind, "mock");
  EXPECT_EQ(FindProvider("simulado")->Models, (std::vector<std::string>{"eco", "inverso", "contador"}));
  EXPECT_EQ(FindProvider("azure")->Extra, (std::vector<std::string>{"api_version", "deployments"}));
  EXPECT_EQ(FindProvider("bedrock")->Extra, (std::vector<std::string>{"region", "access_key_id"}));
  EXPECT_TRUE(FindProvider("azure")->Models.empty());
  EXPECT_EQ(FindProvider("nadie"), nullptr);
}

TEST(AiCatalogue, JsonKeepsFieldOrderAndLeavesOutWhatIsEmpty) {
  const auto full = ToJSON(*FindProvider("cohere"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : full) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "base_url", "models_url", "needs_key", "local",
                                            "models", "web"}));
  const auto bare = ToJSON(*FindProvider("personalizado"));
  EXPECT_FALSE(bare.contains("models"));
  EXPECT_FALSE(bare.contains("web"));
  EXPECT_FALSE(bare.contains("no_models"));
  EXPECT_EQ(bare.at("note"), "Cualquier servidor compatible con la API de OpenAI.");
  EXPECT_EQ(ToJSON(*FindProvider("perplexity")).at("no_models"), true);
}

}  // namespace
}  // namespace korvel::ai
