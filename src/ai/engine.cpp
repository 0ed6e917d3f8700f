// The completion engine: one OpenAI-style chat request in, the right
// provider called in its own dialect, one OpenAI-style answer out.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

#include "ai/manager.hpp"
#include "ai/raw_json.hpp"
#include "ai/sigv4.hpp"
#include "util/escape.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace korvel::ai {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// 16 << 20 is 16,777,216 bytes, or 16 MiB. parseChatRequest passes it to the parser as the size
// limit of a chat request; provider answers are parsed under kMaxAnswerBytes instead.
constexpr std::size_t kMaxRequestBytes = 16 << 20;
constexpr std::size_t kMaxModelName = 256;
constexpr const char* kReferer = "https://korvel.localhost/";

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t unixSeconds() { return unixNanos() / 1'000'000'000; }

std::string compact(const json::value& v) { return util::WriteCompact(v); }

Answer jsonAnswer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The chat request's typed members. A member of the wrong type makes the
// request invalid rather than being read as absent (or, for numbers,
// silently truncated).
Result<json::object> parseChatRequest(std::string_view body) {
  // The second limit, 128, bounds how deeply arrays and objects may nest.
  auto parsed = util::ParseJSON(body, util::ParseLimits{kMaxRequestBytes, 128});
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("se esperaba un objeto JSON");
  const auto& o = parsed->as_object();
  // An explicit null counts as absent, so {"temperature": null} passes while {"temperature": "1"}
  // is refused.
  auto present = [&](const char* k) -> const json::value* {
    const auto* v = o.if_contains(k);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  if (const auto* v = present("model"); v && !v->is_string()) return Fail("\"model\" debe ser un texto");
  if (const auto* v = present("messages")) {
    if (!v->is_array()) return Fail("\"messages\" debe ser una lista");
    // Later code calls as_object() on each message without looking at its kind, so a non-object
    // has to be refused here.
    for (const auto& m : v->as_array()) {
      if (!m.is_object()) return Fail("cada mensaje debe ser un objeto");
      const auto* role = m.as_object().if_contains("role");
      if (role != nullptr && !role->is_null() && !role->is_string()) return Fail("\"role\" debe ser un texto");
    }
  }
  if (const auto* v = present("temperature"); v && !v->is_number()) return Fail("\"temperature\" debe ser un número");
  // Only integer kinds pass: 100 is accepted, while 100.5 is refused instead of being cut to 100.
  if (const auto* v = present("max_tokens"); v && !v->is_int64() && !v->is_uint64()) {
    return Fail("\"max_tokens\" debe ser un número entero");
  }
  if (const auto* v = present("stream"); v && !v->is_bool()) return Fail("\"stream\" debe ser true o false");
  // The object is moved out of parsed, which leaves the reference o looking at a moved-from value;
  // nothing may read o after this.
  return std::move(parsed->as_object());
}

// Gives "" both for a missing member and for one that is not a string, so callers cannot tell the
// two apart.
std::string textMember(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Msg {
  std::string role;
  std::string text;
};

// Flattens the messages to role and plain text, in request order. It relies on parseChatRequest
// having checked that each element is an object. A message without content stays in the list with
// empty text, so it still counts wherever the size of the list matters.
std::vector<Msg> messagesOf(const json::object& req) {
  std::vector<Msg> out;
  const auto* v = req.if_contains("messages");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& m : v->as_array()) {
    const auto& o = m.as_object();
    const auto* content = o.if_contains("content");
    out.push_back(Msg{textMember(o, "role"), content == nullptr ? "" : MessageText(*content)});
  }
  return out;
}

// The caller's limit when it is positive, otherwise fallback: 0, -5, null and a missing member all
// give fallback. An unsigned value above INT64_MAX is clamped to INT64_MAX, since a plain cast
// would turn it negative.
std::int64_t maxTokensOr(const json::object& req, std::int64_t fallback) {
  const auto* v = req.if_contains("max_tokens");
  if (v == nullptr) return fallback;
  if (v->is_int64() && v->as_int64() > 0) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), INT64_MAX));
  return fallback;
}

// The pointer refers into req and is valid only as long as req is. Callers copy the value itself,
// so an integer stays an integer and a fraction keeps its digits on the way to the provider.
const json::value* temperatureOf(const json::object& req) {
  const auto* v = req.if_contains("temperature");
  return v != nullptr && v->is_number() ? v : nullptr;
}

std::string lastUserText(const std::vector<Msg>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role == "user") return it->text;
  }
  return "";
}

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Counts the starts of runs of non-blank bytes, so repeated, leading and trailing blanks add
// nothing: "  hola   mundo " gives 2 and "" gives 0. Only ASCII blanks separate words; the bytes
// of a multi-byte UTF-8 character never match one.
std::int64_t countWords(std::string_view s) {
  std::int64_t n = 0;
  bool in = false;
  for (char c : s) {
    if (isBlankByte(c)) {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

// Cuts the text into UTF-8 sequences and joins them backwards, so the bytes inside a character
// keep their order: "año" becomes "oña", where reversing bytes would break the ñ. Combining marks
// are code points of their own and end up in front of their letter.
std::string reverseCodePoints(std::string_view s) {
  std::vector<std::string_view> cps;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3; 0xF0 >> 3
    // is 30, so 4. A stray continuation byte is taken alone, which keeps the loop moving on
    // malformed text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text claims more bytes than remain; without the clamp,
    // i would run past the size.
    len = std::min(len, s.size() - i);
    cps.push_back(s.substr(i, len));
    i += len;
  }
  std::string out;
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
  return out;
}

// A model name, or an api version, must be one printable piece of text: it
// ends up in a URL or a header.
Result<void> checkName(std::string_view what, std::string_view s) {
  // The limit counts bytes, not characters: 1 to 256 are accepted.
  if (s.empty() || s.size() > kMaxModelName) return Fail(std::string(what) + " no válido");
  for (unsigned char c : s) {
    // Control bytes, line breaks among them, and DEL are refused. Spaces and bytes from 0x80 up
    // pass, so callers still escape the name before putting it in a URL.
    if (c < 0x20 || c == 0x7f) return Fail(std::string(what) + " no válido");
  }
  return {};
}

// "owner/name" of Replicate: each segment escaped, no empty or dot segments.
Result<std::string> escapePath(std::string_view model) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto end = model.find('/', start);
    auto seg = model.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment covers a leading, trailing or doubled slash as well as an empty model:
    // "a//b", "/a" and "a/" all fail. Dot segments fail because URL normalisation could make them
    // climb to another path.
    if (seg.empty() || seg == "." || seg == "..") return Fail("modelo no válido");
    if (!out.empty()) out += '/';
    // Each segment is escaped on its own so that the slashes between segments remain separators.
    out += util::EscapeURLComponent(seg);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Same scheme, host and port as base: where a Replicate poll may go.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto ua = boost::urls::parse_absolute_uri(a);
  auto ub = boost::urls::parse_absolute_uri(b);
  // A URL that does not parse as absolute matches nothing, so a relative poll address is never
  // followed.
  if (!ua || !ub) return false;
  auto port = [](const boost::urls::url_view& u) {
    if (u.has_port()) return std::string(u.port());
    // A missing port is replaced by the scheme's default, so an https URL without a port equals
    // the same one with :443.
    return std::string(u.scheme() == "https" ? "443" : "80");
  };
  return util::ToLowerASCII(ua->scheme()) == util::ToLowerASCII(ub->scheme()) &&
         util::ToLowerASCII(ua->encoded_host()) == util::ToLowerASCII(ub->encoded_host()) && port(*ua) == port(*ub);
}

// Turns a finished completion into an event stream for providers that were asked for the whole
// answer. The text is cut after each space, and the space stays with the piece before it: "hola
// que tal" gives "hola ", "que " and "tal", which join back into the exact text. If the body
// cannot be parsed, the events carry an empty id and model.
Answer sseAnswer(const std::string& completionBody) {
  auto parsed = util::ParseJSON(completionBody, util::ParseLimits{kMaxAnswerBytes, 128});
  std::string id;
  std::string model;
  if (parsed && parsed->is_object()) {
    id = textMember(parsed->as_object(), "id");
    model = textMember(parsed->as_object(), "model");
  }
  std::string text = ExtractText(completionBody);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      pieces.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // Adds what follows the last space. An empty text still gives one empty piece, so the client
  // receives a content event in that case too.
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));

  // Builds one event; the blank line at its end is what separates events in SSE. finish_reason
  // stays null until the closing event. id and model are captured by value because the closure
  // outlives this function.
  auto chunk = [id, model](json::object delta, bool last) {
    json::object choice;
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = last ? json::value("stop") : json::value(nullptr);
    json::object c;
    c["id"] = id;
    c["object"] = "chat.completion.chunk";
    c["created"] = unixSeconds();
    c["model"] = model;
    c["choices"] = json::array{std::move(choice)};
    return "data: " + compact(c) + "\n\n";
  };
  // Events are made as they are sent, so each carries its own time.
  struct State {
    std::vector<std::string> pieces;
    std::size_t next = 0;  // 0: the role; 1..n: pieces; n+1: stop; n+2: done
    bool finished = false;
  };
  // The position lives behind a shared pointer, so copies of a.next advance the same stream
  // instead of each starting over.
  auto st = std::make_shared<State>();
  st->pieces = std::move(pieces);
  Answer a;
  a.status = 200;
  a.contentType = "text/event-stream";
  a.noCache = true;
  // Each call yields one event. With three pieces, call 0 sends the role, calls 1 to 3 the pieces,
  // call 4 the stop, call 5 [DONE], and later calls an empty string, which marks the end. The
  // captures live in the closure and not in the coroutine frame, so a.next must stay alive until
  // the awaited call completes.
  a.next = [st, chunk]() -> asio::awaitable<Result<std::string>> {
    std::size_t n = st->pieces.size();
    std::size_t i = st->next++;
    if (i == 0) {
      json::object delta;
      delta["role"] = "assistant";
      co_return chunk(std::move(delta), false);
    }
    if (i <= n) {
      json::object delta;
      delta["content"] = st->pieces[i - 1];
      co_return chunk(std::move(delta), false);
    }
    if (i == n + 1) co_return chunk(json::object(), true);
    if (i == n + 2) co_return std::string("data: [DONE]\n\n");
    co_return std::string();
  };
  return a;
}

}  // namespace

// Wraps the message in the OpenAI error shape, {"error": {...}}, so clients handle local failures
// as they do a provider's. The HTTP status is repeated as a number in code.
Answer ErrorAnswer(unsigned status, const std::string& message) {
  json::object e;
  e["message"] = message;
  e["type"] = "korvel_error";
  e["code"] = status;
  json::object o;
  o["error"] = std::move(e);
  return jsonAnswer(status, compact(o));
}

// Builds the OpenAI-style answer for providers that speak another dialect. finish_reason is "stop"
// whatever the provider reported, and the total is the sum of both counts, which callers pass as 0
// when they have none.
json::object Completion(const std::string& model, const std::string& text, std::int64_t promptTokens,
                        std::int64_t completionTokens) {
  json::object message;
  message["role"] = "assistant";
  message["content"] = text;
  json::object choice;
  choice["index"] = 0;
  choice["finish_reason"] = "stop";
  choice["message"] = std::move(message);
  json::object usage;
  usage["prompt_tokens"] = promptTokens;
  usage["completion_tokens"] = completionTokens;
  usage["total_tokens"] = promptTokens + completionTokens;
  json::object o;
  // The id comes from the clock in nanoseconds, so it differs between answers but is not
  // guaranteed unique.
  o["id"] = "korvel-" + std::to_string(unixNanos());
  o["object"] = "chat.completion";
  o["created"] = unixSeconds();
  o["model"] = model;
  o["choices"] = json::array{std::move(choice)};
  o["usage"] = std::move(usage);
  return o;
}

// Content may be a plain string or a list of parts. The text parts are joined with nothing between
// them and parts without a text string, such as images, are skipped:
// [{"text":"a"},{"type":"image_url"},{"text":"b"}] gives "ab". Other kinds give "".
std::string MessageText(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  if (!content.is_array()) return "";
  std::string out;
  for (const auto& part : content.as_array()) {
    const auto* o = part.if_object();
    if (o == nullptr) continue;
    const auto* t = o->if_contains("text");
    if (t != nullptr && t->is_string()) out += t->as_string();
  }
  return out;
}

// Reads choices[0].message.content and ignores further choices. Any missing or mistyped step gives
// "", so an empty result may mean an empty reply or a body that is no completion at all.
std::string ExtractText(std::string_view body) {
  auto parsed = util::ParseJSON(body, util::ParseLimits{kMaxAnswerBytes, 128});
  if (!parsed || !parsed->is_object()) return "";
  const auto* choices = parsed->as_object().if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return "";
  const auto* first = choices->as_array()[0].if_object();
  if (first == nullptr) return "";
  const auto* message = first->if_contains("message");
  if (message == nullptr || !message->is_object()) return "";
  const auto* content = message->as_object().if_contains("content");
  return content == nullptr ? "" : MessageText(*content);
}

// Finds a JSON object that a model wrapped in prose or code fences by parsing from the first { to
// the last }: "Claro: {\"a\":1}." gives {"a":1}. Two separate objects in one reply also take in
// the text between them, which does not parse and gives nullopt.
std::optional<json::object> ObjectInReply(std::string_view text) {
  auto open = text.find('{');
  auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto v = util::ParseJSON(text.substr(open, close - open + 1));
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Settles which provider serves a model. An explicit "provider/model" wins; a bare name is looked
// up in the cached listings of the enabled providers. The explicit form checks neither that the
// provider is enabled nor that it has the model: dispatch and the provider answer for that.
Result<Manager::Resolved> Manager::resolve(const std::string& requested) const {
  std::string model = requested.empty() ? Default() : requested;
  if (model.empty()) return Fail("no se indicó modelo y no hay modelo por defecto", ErrorKind::NotFound);
  if (model.starts_with("red/")) {
    return Fail("los modelos de red ya no están disponibles: la IA es sólo local", ErrorKind::NotFound);
  }
  auto slash = model.find('/');
  // Only the first slash splits, so "openrouter/a/b" gives provider "openrouter" and model "a/b".
  // If the part before the slash is no catalogue row, the whole name, slash included, goes on to
  // the cache search.
  if (slash != std::string::npos && slash > 0 && FindProvider(model.substr(0, slash)) != nullptr) {
    return Resolved{model.substr(0, slash), model.substr(slash + 1)};
  }
  // providers_ and cache_ are read under the shared lock, which is taken only now because the
  // explicit form needs neither.
  std::shared_lock lock(mu_);
  // Walking the catalogue instead of the maps fixes the winner when several providers list the
  // same model: the earliest row is chosen.
  for (const auto& row : Catalogue()) {
    auto p = providers_.find(row.ID);
    if (p == providers_.end() || !p->second.Enabled) continue;
    auto c = cache_.find(row.ID);
    if (c == cache_.end()) continue;
    if (std::find(c->second.models.begin(), c->second.models.end(), model) != c->second.models.end()) {
      return Resolved{row.ID, model};
    }
  }
  return Fail("modelo " + util::Quote(model) + " no encontrado: usa el formato proveedor/modelo", ErrorKind::NotFound);
}

// Entry point for chat clients. The request is checked, the model resolved, and then either the
// provider's own stream is relayed or the whole answer is fetched. body is taken by value so that
// it lives in this coroutine's frame: the calls below hold only a view of it across their
// suspensions.
asio::awaitable<Answer> Manager::Complete(std::string body) {
  auto req = parseChatRequest(body);
  if (!req) co_return ErrorAnswer(400, "JSON inválido: " + req.error().message);
  auto r = resolve(textMember(*req, "model"));
  if (!r) co_return ErrorAnswer(404, r.error().message);
  const auto* stream = req->if_contains("stream");
  bool wantsStream = stream != nullptr && stream->is_bool() && stream->as_bool();
  const ProviderDef* row = FindProvider(r->provider);
  // Only these two kinds already stream in the format the client expects. A disabled provider
  // skips this branch on purpose and gets its 403 from dispatch.
  if (wantsStream && row != nullptr && (row->Kind == "openai" || row->Kind == "azure") && conf(r->provider).Enabled) {
    co_return co_await streamPassThrough(*r, body);
  }
  Answer a = co_await dispatch(*r, body, *req);
  // Errors keep their status and body even when a stream was requested; only a successful answer
  // is cut into events.
  if (wantsStream && a.status == 200) co_return sseAnswer(a.body);
  co_return a;
}

// The same path as Complete for callers that want a status and a body. A "stream": true in the
// request has no effect here, and failures come back as an error body with its status, not as an
// exception.
asio::awaitable<std::pair<unsigned, std::string>> Manager::CompleteJSON(std::string body) {
  auto req = parseChatRequest(body);
  if (!req) {
    auto e = ErrorAnswer(400, "JSON inválido");
    co_return std::pair<unsigned, std::string>(e.status, std::move(e.body));
  }
  auto r = resolve(textMember(*req, "model"));
  if (!r) {
    auto e = ErrorAnswer(404, r.error().message);
    co_return std::pair<unsigned, std::string>(e.status, std::move(e.body));
  }
  // Never a stream for our own services: dispatch always asks for the whole answer.
  Answer a = co_await dispatch(*r, body, *req);
  co_return std::pair<unsigned, std::string>(a.status, std::move(a.body));
}

// Checks the provider before any call, in this order: unknown 404, disabled 403, missing key 401,
// bad model name 400. Then it hands over by kind. c and key are local copies that the provider
// calls take by reference; they stay valid because this coroutine waits for those calls.
asio::awaitable<Answer> Manager::dispatch(const Resolved& r, std::string_view body, const json::object& req) {
  const ProviderDef* row = FindProvider(r.provider);
  if (row == nullptr) co_return ErrorAnswer(404, "proveedor desconocido");
  ProviderConf c = conf(r.provider);
  if (!c.Enabled) co_return ErrorAnswer(403, "el proveedor " + r.provider + " no está activado");
  std::string key = Key(r.provider);
  if (row->NeedsKey && key.empty()) co_return ErrorAnswer(401, "falta la clave de API de " + row->Name);
  // Answered locally with no network call. A model name other than the two below gets the echo.
  if (row->Kind == "mock") {
    auto msgs = messagesOf(req);
    std::string input = lastUserText(msgs);
    std::string reply;
    if (r.model == "inverso") {
      reply = reverseCodePoints(input);
    } else if (r.model == "contador") {
      // For "hola mundo" this reports 2 words and 10 characters, spaces included.
      reply = "Tu mensaje tiene " + std::to_string(countWords(input)) + " palabras y " +
              std::to_string(util::CountCodePoints(input)) + " caracteres.";
    } else {
      reply = "[simulado/eco] Has dicho: " + input;
    }
    co_return jsonAnswer(200,
                         compact(Completion("simulado/" + r.model, reply, countWords(input), countWords(reply))));
  }
  if (auto ok = checkName("modelo", r.model); !ok) co_return ErrorAnswer(400, ok.error().message);
  if (row->Kind == "anthropic") co_return co_await anthropicCall(*row, c, key, r.model, req);
  if (row->Kind == "bedrock") co_return co_await bedrockCall(*row, c, key, r.model, req);
  if (row->Kind == "replicate") co_return co_await replicateCall(*row, c, key, r.model, req);
  // The remaining kinds get the caller's raw text instead of the parsed request, since they
  // already speak its format. The translated dialects above carry over only the members they read.
  co_return co_await openAICall(*row, c, key, r.model, body);
}

// Builds the request that openAICall and streamPassThrough share; the two differ only in the
// stream flag. Nothing is sent here, and an error becomes a 400 in both callers.
Result<HTTPRequest> Manager::openAIRequest(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                           const std::string& model, std::string_view body, bool stream) const {
  json::value name(model);
  HTTPRequest req;
  req.method = "POST";
  // The values are JSON text, so the model goes through compact to be quoted and escaped. The name
  // written is the resolved one, without the provider prefix, because that prefix means nothing to
  // the provider. stream is set explicitly so that the caller's own value cannot decide the shape
  // of the answer.
  req.body = WithMembers(body, {{"model", compact(name)}, {"stream", stream ? "true" : "false"}});
  if (row.Kind == "azure") {
    auto it = c.Extra.find("api_version");
    // An api_version saved as an empty string counts as not set and gets the default.
    std::string version = it == c.Extra.end() || it->second.empty() ? kDefaultAzureVersion : it->second;
    if (auto ok = checkName("api_version", version); !ok) return std::unexpected(ok.error());
    // Azure selects the model by the deployment in the path, so the model name serves as the
    // deployment name.
    req.url = baseURL(c, row) + "/openai/deployments/" + util::EscapeURLComponent(model) +
              "/chat/completions?api-version=" + util::EscapeURLComponent(version);
  } else {
    req.url = baseURL(c, row) + "/chat/completions";
  }
  // The URL is checked before the key is added to the request.
  if (auto ok = CheckURL(req.url); !ok) return std::unexpected(ok.error());
  req.headers.emplace_back("Content-Type", "application/json");
  authHeaders(req, key, row);
  if (row.ID == "openrouter") {
    req.headers.emplace_back("HTTP-Referer", kReferer);
    req.headers.emplace_back("X-Title", "Korvel");
  }
  return req;
}

// The provider's status and body are passed on unchanged, its errors included. A 502 here means
// that no HTTP answer was obtained.
asio::awaitable<Answer> Manager::openAICall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                            const std::string& model, std::string_view body) {
  auto req = openAIRequest(row, c, key, model, body, false);
  if (!req) co_return ErrorAnswer(400, req.error().message);
  auto r = co_await http_.Fetch(std::move(*req));
  if (!r) co_return ErrorAnswer(502, r.error().message);
  co_return jsonAnswer(static_cast<unsigned>(r->status), std::move(r->body));
}

// Relays the provider's stream as it arrives. The caller must already know that the provider
// exists and is enabled: row is used without a null check. The key and model name are checked
// again because this path does not go through dispatch.
asio::awaitable<Answer> Manager::streamPassThrough(const Resolved& r, std::string_view body) {
  const ProviderDef* row = FindProvider(r.provider);
  ProviderConf c = conf(r.provider);
  std::string key = Key(r.provider);
  if (row->NeedsKey && key.empty()) co_return ErrorAnswer(401, "falta la clave de API de " + row->Name);
  if (auto ok = checkName("modelo", r.model); !ok) co_return ErrorAnswer(400, ok.error().message);
  auto req = openAIRequest(*row, c, key, r.model, body, true);
  if (!req) co_return ErrorAnswer(400, req.error().message);
  auto opened = co_await http_.Open(std::move(*req));
  if (!opened) co_return ErrorAnswer(502, opened.error().message);
  // Shared ownership lets the closure below keep the connection after this coroutine and its
  // locals are gone.
  std::shared_ptr<HTTPStream> stream = std::move(*opened);
  Answer a;
  // The provider may refuse the request, so its own status and content type are relayed, and an
  // error body reaches the client through the same reads.
  a.status = static_cast<unsigned>(stream->Status());
  a.contentType = stream->ContentType().empty() ? "text/event-stream" : stream->ContentType();
  a.noCache = true;
  // Captures only the stream, since the key, the configuration and the body view do not outlive
  // the request. Reads follow byte counts, not event boundaries, so one event may span two of
  // them.
  a.next = [stream]() -> asio::awaitable<Result<std::string>> { co_return co_await stream->Read(4096); };
  co_return a;
}

// Translates to the Messages API and back. System and developer messages leave the conversation
// for the separate system field, wherever they stood; the rest keep their order, and any role
// other than assistant is sent as user.
asio::awaitable<Answer> Manager::anthropicCall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                               const std::string& model, const json::object& req) {
  std::vector<std::string> system;
  json::array messages;
  for (const auto& m : messagesOf(req)) {
    if (m.role == "system" || m.role == "developer") {
      system.push_back(m.text);
      continue;
    }
    json::object o;
    o["role"] = m.role == "assistant" ? "assistant" : "user";
    o["content"] = m.text;
    messages.push_back(std::move(o));
  }
  json::object out;
  out["model"] = model;
  // Anthropic requires max_tokens, so a request without a usable limit asks for 1024.
  out["max_tokens"] = maxTokensOr(req, 1024);
  out["messages"] = std::move(messages);
  if (!system.empty()) out["system"] = util::Join(system, "\n\n");
  if (const auto* t = temperatureOf(req)) out["temperature"] = *t;

  HTTPRequest http;
  http.method = "POST";
  http.url = baseURL(c, row) + "/messages";
  http.body = compact(out);
  http.headers.emplace_back("Content-Type", "application/json");
  authHeaders(http, key, row);
  auto r = co_await http_.Fetch(std::move(http));
  if (!r) co_return ErrorAnswer(502, r.error().message);
  // A provider error goes back as it came, in Anthropic's own format; only a 200 is translated.
  if (r->status != 200) co_return jsonAnswer(static_cast<unsigned>(r->status), std::move(r->body));
  auto parsed = util::ParseJSON(r->body, util::ParseLimits{kMaxAnswerBytes, 128});
  if (!parsed || !parsed->is_object()) co_return ErrorAnswer(502, "respuesta de Anthropic no válida");
  std::string text;
  if (const auto* content = parsed->as_object().if_contains("content"); content && content->is_array()) {
    for (const auto& b : content->as_array()) {
      const auto* o = b.if_object();
      // Only text blocks are joined; other types add nothing to the reply.
      if (o != nullptr && textMember(*o, "type") == "text") text += textMember(*o, "text");
    }
  }
  // Counts stay 0 when usage is missing or is not made of integers.
  std::int64_t in = 0;
  std::int64_t outTokens = 0;
  if (const auto* u = parsed->as_object().if_contains("usage"); u && u->is_object()) {
    if (const auto* v = u->as_object().if_contains("input_tokens"); v && v->is_int64()) in = v->as_int64();
    if (const auto* v = u->as_object().if_contains("output_tokens"); v && v->is_int64()) outTokens = v->as_int64();
  }
  co_return jsonAnswer(200, compact(Completion("anthropic/" + model, text, in, outTokens)));
}

// Translates to the Bedrock Converse format: every text is wrapped in a list of parts, system
// texts go in a list of their own, and the limits sit under inferenceConfig. The model travels in
// the path and not in the body.
asio::awaitable<Answer> Manager::bedrockCall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                             const std::string& model, const json::object& req) {
  json::array system;
  json::array messages;
  for (const auto& m : messagesOf(req)) {
    json::object part;
    part["text"] = m.text;
    if (m.role == "system" || m.role == "developer") {
      system.push_back(std::move(part));
      continue;
    }
    json::object o;
    o["role"] = m.role == "assistant" ? "assistant" : "user";
    o["content"] = json::array{std::move(part)};
    messages.push_back(std::move(o));
  }
  json::object inference;
  inference["maxTokens"] = maxTokensOr(req, 1024);
  if (const auto* t = temperatureOf(req)) inference["temperature"] = *t;
  json::object out;
  out["messages"] = std::move(messages);
  out["inferenceConfig"] = std::move(inference);
  if (!system.empty()) out["system"] = std::move(system);

  HTTPRequest http;
  http.method = "POST";
  http.url = baseURL(c, row) + "/model/" + util::EscapeURLComponent(model, ":") + "/converse";
  if (auto ok = CheckURL(http.url); !ok) co_return ErrorAnswer(400, ok.error().message);
  http.body = compact(out);
  http.headers.emplace_back("Content-Type", "application/json");
  auto accessKey = c.Extra.find("access_key_id");
  // The same stored key has two uses: with an access_key_id it is the secret that signs the
  // request, and without one it is sent as a bearer token.
  if (accessKey != c.Extra.end() && !accessKey->second.empty()) {
    SigV4Credentials creds{accessKey->second, key, bedrockRegion(c), "bedrock"};
    // Signing comes after the method, URL and body are final, because the signature covers them;
    // changing any of them afterwards would make the service reject the request. The current time
    // is part of the signature too.
    if (auto ok = SignV4(http, creds, std::chrono::system_clock::now()); !ok) {
      co_return ErrorAnswer(400, ok.error().message);
    }
  } else {
    http.headers.emplace_back("Authorization", "Bearer " + key);
  }
  auto r = co_await http_.Fetch(std::move(http));
  if (!r) co_return ErrorAnswer(502, r.error().message);
  if (r->status != 200) co_return jsonAnswer(static_cast<unsigned>(r->status), std::move(r->body));
  auto parsed = util::ParseJSON(r->body, util::ParseLimits{kMaxAnswerBytes, 128});
  if (!parsed || !parsed->is_object()) co_return ErrorAnswer(502, "respuesta de Bedrock no válida");
  std::string text;
  const auto* output = parsed->as_object().if_contains("output");
  if (output != nullptr && output->is_object()) {
    const auto* message = output->as_object().if_contains("message");
    if (message != nullptr && message->is_object()) {
      const auto* content = message->as_object().if_contains("content");
      if (content != nullptr && content->is_array()) {
        for (const auto& b : content->as_array()) {
          // Parts that carry no text, such as tool calls, contribute an empty string.
          if (const auto* o = b.if_object()) text += textMember(*o, "text");
        }
      }
    }
  }
  std::int64_t in = 0;
  std::int64_t outTokens = 0;
  if (const auto* u = parsed->as_object().if_contains("usage"); u && u->is_object()) {
    if (const auto* v = u->as_object().if_contains("inputTokens"); v && v->is_int64()) in = v->as_int64();
    if (const auto* v = u->as_object().if_contains("outputTokens"); v && v->is_int64()) outTokens = v->as_int64();
  }
  co_return jsonAnswer(200, compact(Completion("bedrock/" + model, text, in, outTokens)));
}

namespace {

// The members of a Replicate prediction used here. output and error stay as raw JSON because their
// kind varies, and they are null when absent. get is the address to poll, or empty when there is
// none.
struct Prediction {
  std::string status;
  json::value output;
  json::value error;
  std::string get;
};

std::optional<Prediction> readPrediction(std::string_view body) {
  auto parsed = util::ParseJSON(body, util::ParseLimits{kMaxAnswerBytes, 128});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->as_object();
  Prediction p;
  const auto* status = o.if_contains("status");
  // A status that is neither text nor null means the body is not a prediction, as with an error
  // body that carries a numeric status. A missing one is accepted as "", which counts as
  // unfinished.
  if (status != nullptr && !status->is_string() && !status->is_null()) return std::nullopt;
  p.status = textMember(o, "status");
  if (const auto* v = o.if_contains("output")) p.output = *v;
  if (const auto* v = o.if_contains("error")) p.error = *v;
  if (const auto* urls = o.if_contains("urls"); urls && urls->is_object()) p.get = textMember(urls->as_object(), "get");
  return p;
}

// Text for an error message: strings appear without their JSON quotes, anything else as compact
// JSON.
std::string describe(const json::value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return std::string(v.as_string());
  return compact(v);
}

}  // namespace

// Creates a prediction, polls it until it ends or the time limit passes, and turns its output into
// a completion. Whatever stops the polling, the last prediction read decides the answer.
asio::awaitable<Answer> Manager::replicateCall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                               const std::string& model, const json::object& req) {
  auto path = escapePath(model);
  if (!path) co_return ErrorAnswer(400, path.error().message);
  auto msgs = messagesOf(req);
  std::vector<std::string> system;
  std::string transcript;
  std::size_t others = 0;
  for (const auto& m : msgs) {
    if (m.role == "system" || m.role == "developer") {
      system.push_back(m.text);
      continue;
    }
    ++others;
    transcript += (m.role == "assistant" ? "Asistente: " : "Usuario: ") + m.text + "\n";
  }
  // A single conversation message is sent bare. Several become a transcript that ends with an open
  // "Asistente:" for the model to continue: "Usuario: Hola\nAsistente: Buenas\nUsuario:
  // Adiós\nAsistente:". System texts are not counted, as they travel in system_prompt.
  std::string prompt = msgs.size() == 1 || others == 1 ? lastUserText(msgs) : transcript + "Asistente:";
  std::int64_t limit = maxTokensOr(req, 1024);
  json::object input;
  input["prompt"] = prompt;
  input["max_tokens"] = limit;
  // Models on Replicate define their own inputs, so the limit is sent under both names.
  input["max_new_tokens"] = limit;
  if (!system.empty()) input["system_prompt"] = util::Join(system, "\n");
  json::object out;
  out["input"] = std::move(input);

  std::string base = baseURL(c, row);
  HTTPRequest http;
  http.method = "POST";
  http.url = base + "/models/" + *path + "/predictions";
  if (auto ok = CheckURL(http.url); !ok) co_return ErrorAnswer(400, ok.error().message);
  http.body = compact(out);
  http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("Authorization", "Bearer " + key);
  // Asks Replicate to hold the reply for up to 60 seconds, so that a quick prediction arrives
  // finished and needs no polling.
  http.headers.emplace_back("Prefer", "wait=60");
  auto r = co_await http_.Fetch(std::move(http));
  if (!r) co_return ErrorAnswer(502, r.error().message);
  auto pred = readPrediction(r->body);
  // Any 2xx is accepted, not just 200, because creating a prediction may be answered with 201 or
  // 202. Otherwise the provider's reply is passed on as it is.
  if (r->status > 299 || !pred) co_return jsonAnswer(static_cast<unsigned>(r->status), std::move(r->body));

  // The limit runs from the first reply, so the time spent waiting for it does not count.
  auto firstAnswer = std::chrono::steady_clock::now();
  auto finished = [](const std::string& s) { return s == "succeeded" || s == "failed" || s == "canceled"; };
  // The time is checked before each round and not during it, so the total may exceed the limit by
  // one pause and one fetch.
  while (!finished(pred->status) && !pred->get.empty() &&
         std::chrono::steady_clock::now() - firstAnswer < opts_.replicateLimit) {
    // The key goes with every poll: only to where the predictions live.
    if (!sameOrigin(pred->get, base)) break;
    // The timer suspends this coroutine without blocking its thread, and runs on the same
    // executor.
    asio::steady_timer wait(co_await asio::this_coro::executor, opts_.replicatePoll);
    co_await wait.async_wait(asio::use_awaitable);
    HTTPRequest poll;
    poll.url = pred->get;
    poll.headers.emplace_back("Authorization", "Bearer " + key);
    auto p = co_await http_.Fetch(std::move(poll));
    // A failed fetch ends the polling, and the last status read is then reported below.
    if (!p) break;
    // An unreadable reply is ignored: the previous prediction, with its poll address, stays in use
    // for the next round.
    if (auto next = readPrediction(p->body)) pred = std::move(next);
  }
  // This also covers a prediction still running when the polling stopped, which reads for example
  // "Replicate: estado processing <nil>".
  if (pred->status != "succeeded") {
    co_return ErrorAnswer(502, "Replicate: estado " + pred->status + " " + describe(pred->error));
  }
  std::string text;
  // Output may be one string or a list of pieces, which are joined without separators: ["Ho","la"]
  // gives "Hola". Other kinds leave the text empty.
  if (pred->output.is_string()) {
    text = std::string(pred->output.as_string());
  } else if (pred->output.is_array()) {
    for (const auto& e : pred->output.as_array()) {
      if (e.is_string()) text += e.as_string();
    }
  }
  // No token counts are read from the prediction, so usage is reported as 0.
  co_return jsonAnswer(200, compact(Completion("replicate/" + model, text, 0, 0)));
}

}  // namespace korvel::ai
