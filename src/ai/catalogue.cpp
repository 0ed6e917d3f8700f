/*
 * Holds the built-in table of AI providers, finds an entry by its id and turns an entry into JSON.
 * The table is built once, on the first call that needs it, from positional rows whose flag bits
 * become booleans; every later lookup reads that same constant vector. Pointers and references
 * handed out therefore point into shared storage that callers neither own nor free. Nothing here
 * contacts a provider: addresses, model names and notes are plain data for other code to use.
 */
#include "ai/catalogue.hpp"

#include <algorithm>

namespace korvel::ai {

namespace json = boost::json;

namespace {

// Each flag is its own bit, so a row can combine them with |: kKey | kNoModels is 1 | 4 = 5. The
// fixed unsigned type lets the result pass straight into row().
enum Flags : unsigned { kNone = 0, kKey = 1, kLocal = 2, kNoModels = 4 };

// Arguments are positional and many are strings, so two swapped ones still compile. To give a
// modelsURL a row must also fill the note and extra before it, with "" and {} when it has none.
ProviderDef row(std::string id, std::string name, std::string kind, std::string base, unsigned flags,
                std::vector<std::string> models, std::string web, std::string note = "",
                std::vector<std::string> extra = {}, std::string modelsURL = "") {
  ProviderDef p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = std::move(kind);
  p.BaseURL = std::move(base);
  p.ModelsURL = std::move(modelsURL);
  // Each mask picks out one bit: flags 5 gives NoModels and NeedsKey true and Local false.
  p.NoModels = (flags & kNoModels) != 0;
  p.NeedsKey = (flags & kKey) != 0;
  p.Local = (flags & kLocal) != 0;
  p.Models = std::move(models);
  p.Extra = std::move(extra);
  p.Web = std::move(web);
  p.Note = std::move(note);
  return p;
}

// The vector keeps the order of these calls. Ids must stay unique, since FindProvider returns the
// first match and a second row with the same id could never be found.
std::vector<ProviderDef> build() {
  std::vector<ProviderDef> c;
  // The third argument, the kind, is separate from the id: many providers share "openai" because
  // they offer an API of that shape, while a few rows have a kind of their own.
  c.push_back(row("openai", "OpenAI", "openai", "https://api.openai.com/v1", kKey,
                  {"gpt-5", "gpt-5-mini", "gpt-4.1", "gpt-4o", "gpt-4o-mini", "o3", "o4-mini"},
                  "https://platform.openai.com/api-keys"));
  c.push_back(row("anthropic", "Anthropic (Claude)", "anthropic", "https://api.anthropic.com/v1", kKey,
                  {"claude-opus-4-1", "claude-sonnet-4-5", "claude-3-5-haiku-latest"},
                  "https://console.anthropic.com/settings/keys"));
  // The base URL ends in the provider's OpenAI-compatible path, which is why the kind is "openai"
  // and not one of its own.
  c.push_back(row("gemini", "Google Gemini", "openai", "https://generativelanguage.googleapis.com/v1beta/openai", kKey,
                  {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"}, "https://aistudio.google.com/apikey"));
  c.push_back(row("xai", "xAI (Grok)", "openai", "https://api.x.ai/v1", kKey, {"grok-4", "grok-3", "grok-3-mini"},
                  "https://console.x.ai"));
  c.push_back(row("mistral", "Mistral AI", "openai", "https://api.mistral.ai/v1", kKey,
                  {"mistral-large-latest", "mistral-medium-latest", "mistral-small-latest", "codestral-latest"},
                  "https://console.mistral.ai/api-keys"));
  c.push_back(row("groq", "Groq", "openai", "https://api.groq.com/openai/v1", kKey,
                  {"llama-3.3-70b-versatile", "llama-3.1-8b-instant", "openai/gpt-oss-120b"},
                  "https://console.groq.com/keys"));
  c.push_back(row("deepseek", "DeepSeek", "openai", "https://api.deepseek.com/v1", kKey,
                  {"deepseek-chat", "deepseek-reasoner"}, "https://platform.deepseek.com/api_keys"));
  // The model list sits on another host and path than the compatibility base URL, so it is given
  // in full as the last argument; "" and {} only fill the places before it.
  c.push_back(row("cohere", "Cohere", "openai", "https://api.cohere.ai/compatibility/v1", kKey,
                  {"command-a-03-2025", "command-r-plus", "command-r"}, "https://dashboard.cohere.com/api-keys", "", {},
                  "https://api.cohere.com/v1/models"));
  c.push_back(row("together", "Together AI", "openai", "https://api.together.xyz/v1", kKey,
                  {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "Qwen/Qwen2.5-72B-Instruct-Turbo"},
                  "https://api.together.ai/settings/api-keys"));
  c.push_back(row("fireworks", "Fireworks AI", "openai", "https://api.fireworks.ai/inference/v1", kKey,
                  {"accounts/fireworks/models/llama-v3p3-70b-instruct"}, "https://fireworks.ai/account/api-keys"));
  c.push_back(row("openrouter", "OpenRouter", "openai", "https://openrouter.ai/api/v1", kKey, {"openrouter/auto"},
                  "https://openrouter.ai/keys", "Da acceso a cientos de modelos de muchos proveedores con una sola clave."));
  // Rows with kNoModels each carry model names of their own, so their entry still offers some. A
  // new row with this flag should do the same.
  c.push_back(row("perplexity", "Perplexity", "openai", "https://api.perplexity.ai", kKey | kNoModels,
                  {"sonar", "sonar-pro", "sonar-reasoning", "sonar-reasoning-pro", "sonar-deep-research"},
                  "https://www.perplexity.ai/settings/api"));
  // TU-RECURSO is a placeholder for the user's own resource name, so this URL does not work as it
  // stands. Models is empty because the names are the user's own deployments, entered through the
  // "deployments" extra setting.
  c.push_back(row("azure", "Azure OpenAI", "azure", "https://TU-RECURSO.openai.azure.com", kKey, {},
                  "https://portal.azure.com",
                  "En «deployments» escribe los nombres de tus despliegues separados por comas.",
                  {"api_version", "deployments"}));
  // The note describes two kinds of key: an AWS secret key together with access_key_id, or a
  // Bedrock API key sent as Bearer with access_key_id left empty. The preset URL names the
  // us-east-1 region, although region is also an extra setting.
  c.push_back(row("bedrock", "AWS Bedrock", "bedrock", "https://bedrock-runtime.us-east-1.amazonaws.com", kKey,
                  {"anthropic.claude-3-5-sonnet-20240620-v1:0", "amazon.nova-pro-v1:0", "meta.llama3-70b-instruct-v1:0"},
                  "https://console.aws.amazon.com/bedrock",
                  "Clave = clave secreta de AWS (con access_key_id) o una clave de API de Bedrock (Bearer) dejando "
                  "access_key_id vacío.",
                  {"region", "access_key_id"}));
  c.push_back(row("huggingface", "Hugging Face", "openai", "https://router.huggingface.co/v1", kKey,
                  {"meta-llama/Llama-3.1-8B-Instruct", "Qwen/Qwen2.5-72B-Instruct"},
                  "https://huggingface.co/settings/tokens"));
  c.push_back(row("replicate", "Replicate", "replicate", "https://api.replicate.com/v1", kKey,
                  {"meta/meta-llama-3-70b-instruct", "meta/meta-llama-3-8b-instruct", "ibm-granite/granite-3.3-8b-instruct"},
                  "https://replicate.com/account/api-tokens"));
  c.push_back(row("cerebras", "Cerebras", "openai", "https://api.cerebras.ai/v1", kKey,
                  {"llama-3.3-70b", "llama3.1-8b", "qwen-3-32b"}, "https://cloud.cerebras.ai"));
  c.push_back(row("moonshot", "Moonshot (Kimi)", "openai", "https://api.moonshot.ai/v1", kKey,
                  {"kimi-k2-0905-preview", "moonshot-v1-8k"}, "https://platform.moonshot.ai/console/api-keys"));
  // The note offers a different base URL for use in China; the row itself presets only the
  // international one.
  c.push_back(row("zhipu", "Zhipu / Z.ai (GLM)", "openai", "https://api.z.ai/api/paas/v4", kKey,
                  {"glm-4.6", "glm-4.5", "glm-4.5-air"}, "https://z.ai/manage-apikey/apikey-list",
                  "En China: https://open.bigmodel.cn/api/paas/v4"));
  c.push_back(row("dashscope", "Alibaba Qwen (DashScope)", "openai",
                  "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", kKey,
                  {"qwen-max", "qwen-plus", "qwen-turbo", "qwen3-coder-plus"},
                  "https://modelstudio.console.alibabacloud.com"));
  c.push_back(row("nvidia", "NVIDIA NIM", "openai", "https://integrate.api.nvidia.com/v1", kKey,
                  {"meta/llama-3.3-70b-instruct"}, "https://build.nvidia.com"));
  c.push_back(row("sambanova", "SambaNova", "openai", "https://api.sambanova.ai/v1", kKey,
                  {"Meta-Llama-3.3-70B-Instruct", "DeepSeek-V3-0324"}, "https://cloud.sambanova.ai/apis"));
  c.push_back(row("deepinfra", "DeepInfra", "openai", "https://api.deepinfra.com/v1/openai", kKey,
                  {"meta-llama/Llama-3.3-70B-Instruct"}, "https://deepinfra.com/dash/api_keys"));
  c.push_back(row("hyperbolic", "Hyperbolic", "openai", "https://api.hyperbolic.xyz/v1", kKey,
                  {"meta-llama/Llama-3.3-70B-Instruct"}, "https://app.hyperbolic.xyz/settings"));
  c.push_back(row("novita", "Novita AI", "openai", "https://api.novita.ai/v3/openai", kKey,
                  {"meta-llama/llama-3.3-70b-instruct"}, "https://novita.ai/settings/key-management"));
  c.push_back(row("siliconflow", "SiliconFlow", "openai", "https://api.siliconflow.com/v1", kKey,
                  {"deepseek-ai/DeepSeek-V3", "Qwen/Qwen2.5-72B-Instruct"}, "https://cloud.siliconflow.com/account/ak"));
  c.push_back(row("ai21", "AI21 Labs (Jamba)", "openai", "https://api.ai21.com/studio/v1", kKey | kNoModels,
                  {"jamba-large", "jamba-mini"}, "https://studio.ai21.com/account/api-key"));
  c.push_back(row("minimax", "MiniMax", "openai", "https://api.minimax.io/v1", kKey | kNoModels,
                  {"MiniMax-M2", "MiniMax-M1", "MiniMax-Text-01"}, "https://www.minimax.io/platform"));
  c.push_back(row("nebius", "Nebius AI Studio", "openai", "https://api.studio.nebius.com/v1", kKey,
                  {"meta-llama/Llama-3.3-70B-Instruct"}, "https://studio.nebius.com/settings/api-keys"));
  c.push_back(row("scaleway", "Scaleway Generative APIs", "openai", "https://api.scaleway.ai/v1", kKey,
                  {"llama-3.3-70b-instruct", "mistral-small-3.2-24b-instruct-2506"},
                  "https://console.scaleway.com/generative-api", "Proveedor europeo (Francia)."));
  // The catalogue of models lies outside the /inference path of the base URL, so it needs its own
  // address here.
  c.push_back(row("github", "GitHub Models", "openai", "https://models.github.ai/inference", kKey,
                  {"openai/gpt-4.1", "meta/Llama-3.3-70B-Instruct"}, "https://github.com/settings/tokens", "", {},
                  "https://models.github.ai/catalog/models"));
  // ID_CUENTA stands inside the URL path and must be replaced with the user's account id before
  // any request can work, as the note tells the user.
  c.push_back(row("cloudflare", "Cloudflare Workers AI", "openai",
                  "https://api.cloudflare.com/client/v4/accounts/ID_CUENTA/ai/v1", kKey | kNoModels,
                  {"@cf/meta/llama-3.1-8b-instruct", "@cf/qwen/qwen1.5-14b-chat-awq"},
                  "https://dash.cloudflare.com/profile/api-tokens", "Sustituye ID_CUENTA en la URL."));
  // From here the presets point at this computer. kLocal without kKey makes needs_key false, and
  // each server has its own port, so several can run side by side with their presets unchanged.
  c.push_back(row("ollama", "Ollama (local)", "openai", "http://127.0.0.1:11434/v1", kLocal,
                  {"llama3.2", "qwen2.5", "phi4-mini", "gemma3"}, "https://ollama.com/download"));
  // No model names are preset, and ToJSON then leaves out "models" altogether, so a reader must
  // cope with the key being absent.
  c.push_back(row("lmstudio", "LM Studio (local)", "openai", "http://127.0.0.1:1234/v1", kLocal, {},
                  "https://lmstudio.ai"));
  c.push_back(row("llamacpp", "llama.cpp server (local)", "openai", "http://127.0.0.1:8080/v1", kLocal, {},
                  "https://github.com/ggml-org/llama.cpp"));
  c.push_back(row("vllm", "vLLM (local)", "openai", "http://127.0.0.1:8000/v1", kLocal, {}, "https://docs.vllm.ai"));
  c.push_back(row("localai", "LocalAI (local)", "openai", "http://127.0.0.1:8081/v1", kLocal, {},
                  "https://localai.io"));
  c.push_back(row("jan", "Jan (local)", "openai", "http://127.0.0.1:1337/v1", kLocal, {}, "https://jan.ai"));
  // kNone leaves both needs_key and local false, even though the preset address is loopback: the
  // user may put any server here, near or remote.
  c.push_back(row("personalizado", "Personalizado (compatible OpenAI)", "openai", "http://127.0.0.1:9000/v1", kNone,
                  {}, "", "Cualquier servidor compatible con la API de OpenAI."));
  // This entry has no base URL, yet ToJSON still writes "base_url" as an empty string. Code that
  // uses the entry must go by the kind "mock" and not expect an address.
  c.push_back(row("simulado", "Simulado (sin red, para pruebas)", "mock", "", kLocal, {"eco", "inverso", "contador"},
                  "", "Responde sin usar ninguna IA real. Útil para probar la red y la interfaz."));
  return c;
}

json::array texts(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

const std::vector<ProviderDef>& Catalogue() {
  // A function-local static is initialised on the first call, and the language makes that happen
  // once even if threads race for it. It also spares other static objects from depending on the
  // order in which source files are initialised.
  static const std::vector<ProviderDef> catalogue = build();
  return catalogue;
}

// Compares ids exactly, case included: "openai" is found, "OpenAI" gives null. A linear scan is
// enough for a table this small. Callers must check for null before using the result.
const ProviderDef* FindProvider(std::string_view id) {
  const auto& c = Catalogue();
  auto it = std::find_if(c.begin(), c.end(), [&](const ProviderDef& p) { return p.ID == id; });
  return it == c.end() ? nullptr : &*it;
}

// The id, name, kind, base_url, needs_key and local keys are written for every entry, even when
// empty or false. The others appear only when they hold something, which keeps the answer short;
// the "jan" row, for example, gives those six plus "web".
json::object ToJSON(const ProviderDef& p) {
  json::object o;
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["kind"] = p.Kind;
  o["base_url"] = p.BaseURL;
  if (!p.ModelsURL.empty()) o["models_url"] = p.ModelsURL;
  // Written only when true, unlike needs_key and local, so a reader must take a missing
  // "no_models" as false.
  if (p.NoModels) o["no_models"] = true;
  o["needs_key"] = p.NeedsKey;
  o["local"] = p.Local;
  if (!p.Models.empty()) o["models"] = texts(p.Models);
  if (!p.Extra.empty()) o["extra"] = texts(p.Extra);
  if (!p.Web.empty()) o["web"] = p.Web;
  if (!p.Note.empty()) o["note"] = p.Note;
  return o;
}

}  // namespace korvel::ai
