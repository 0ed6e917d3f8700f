// The node's OpenAI-compatible endpoint as real npm clients see it: the
// official OpenAI client (openai_client.mjs) lists models, chats with the
// simulated ones, reads a stream chunk by chunk and gets the errors as its
// own error classes, under both base paths; and a Bedrock stand-in
// (bedrock_fake.mjs) checks the node's AWS signatures with an independent
// signer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mesh/korvel_node.hpp"
#include "support/process.hpp"

namespace korvel::ai {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::Process;
using korvel::testing::Reply;

constexpr auto kClientLimit = 90s;  // the whole list of checks
constexpr auto kFakeReadyLimit = 20s;
constexpr auto kChatLimit = 20s;

const std::string kInteropDir = std::string(KORVEL_SOURCE_DIR) + "/tests/interop";

// The member as text; empty when absent or not text.
std::string text(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The member, null when absent.
json::value member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m ? *m : json::value(nullptr);
}

// The npm packages come from scripts/install-deps.sh; without them every
// case here would fail for a reason that is not the node's.
::testing::AssertionResult npmPackagesInstalled() {
  for (const char* pkg : {"openai", "@smithy/signature-v4", "@aws-crypto/sha256-js"}) {
    if (!std::filesystem::exists(kInteropDir + "/node_modules/" + pkg + "/package.json"))
      return ::testing::AssertionFailure() << "no " << pkg << " in tests/interop/node_modules: run scripts/install-deps.sh";
  }
  return ::testing::AssertionSuccess();
}

// The Bedrock stand-in in a child process: its port from the first line of
// its output, then one JSON line per request it saw. It ends when its input
// closes.
class BedrockFake {
 public:
  BedrockFake(const std::string& accessKeyID, const std::string& secret, const std::string& region) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {NODE_PROGRAM,    kInteropDir + "/bedrock_fake.mjs",
                                     "--access-key-id", accessKeyID,
                                     "--secret",        secret,
                                     "--region",        region};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, NODE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) throw std::runtime_error("cannot start node");
    const auto deadline = std::chrono::steady_clock::now() + kFakeReadyLimit;
    while (lines_.empty() && readOnce(deadline)) {
    }
    if (lines_.empty()) throw std::runtime_error("the Bedrock stand-in gave no port");
    port = static_cast<unsigned short>(std::stoi(lines_.front()));
    lines_.erase(lines_.begin());
  }
  ~BedrockFake() {
    ::close(stdin_);
    for (int i = 0; i < 50 && pid_ > 0; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0) std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  BedrockFake(const BedrockFake&) = delete;
  BedrockFake& operator=(const BedrockFake&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The requests logged so far, oldest first; the node has its answer, so
  // the line is written or on its way.
  std::vector<json::value> Requests() {
    const auto deadline = std::chrono::steady_clock::now() + 200ms;
    while (readOnce(deadline)) {
    }
    std::vector<json::value> out;
    for (const auto& line : lines_) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      out.push_back(ec ? json::value(nullptr) : v);
    }
    return out;
  }

  unsigned short port = 0;

 private:
  // One wait for output; false once the deadline has passed or the output ended.
  bool readOnce(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, nl + 1))
      lines_.push_back(buffer_.substr(0, nl));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

class JsAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(npmPackagesInstalled());
    ASSERT_TRUE(node.Start()) << node.LogTail(30);
  }

  Reply configure(const std::string& provider, const json::object& body) {
    return node.Post("/api/ia/proveedores/" + provider, body);
  }

  // Runs the OpenAI client's checks against a base URL; its one JSON object.
  json::value runOpenAIClient(const std::string& baseURL) {
    Process client(NODE_PROGRAM, {kInteropDir + "/openai_client.mjs", "--base-url", baseURL},
                   {{"KORVEL_TOKEN", node.token}});
    auto r = client.Wait(kClientLimit);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    boost::system::error_code ec;
    auto v = json::parse(r.out, ec);
    EXPECT_FALSE(ec) << "not one JSON object: " << r.out << "\n" << r.err;
    return ec ? json::value(nullptr) : v;
  }

  Korvel node{"ia"};
};

TEST_F(JsAITest, OfficialOpenAIClientUnderBothBasePaths) {
  // A provider that needs a key and has none; its address is loopback, so
  // nothing could leave the machine even by mistake.
  auto set = configure("openai", {{"enabled", true}, {"base_url", "http://127.0.0.1:9/v1"}});
  ASSERT_EQ(set.status, 200u) << describe(set);

  for (const char* base : {"/v1", "/api/ia/v1"}) {
    const std::string baseURL = "http://127.0.0.1:" + std::to_string(node.port) + base;
    SCOPED_TRACE(baseURL);
    const json::value out = runOpenAIClient(baseURL);
    ASSERT_TRUE(out.is_object());
    const std::string all = json::serialize(out);

    // The list, in the OpenAI shape, sorted by id.
    const json::value models = member(out, "models");
    ASSERT_TRUE(models.is_array()) << all;
    std::vector<std::string> ids;
    for (const auto& m : models.as_array()) {
      ids.push_back(text(m, "id"));
      EXPECT_EQ(text(m, "object"), "model") << json::serialize(m);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << json::serialize(models);
    for (const char* id : {"simulado/contador", "simulado/eco", "simulado/inverso"}) {
      auto it = std::find(ids.begin(), ids.end(), id);
      ASSERT_NE(it, ids.end()) << id << " not listed: " << json::serialize(models);
      EXPECT_EQ(text(models.as_array()[static_cast<std::size_t>(it - ids.begin())], "owned_by"), "simulado");
    }

    // Whole replies: the last user message counts, in text or in parts.
    struct Case {
      const char* check;
      const char* model;
      const char* content;
    };
    const Case replies[] = {
        {"eco", "simulado/eco", "[simulado/eco] Has dicho: hola mundo"},
        {"inverso", "simulado/inverso", "aloh"},
        {"inverso_acentos", "simulado/inverso", "!oñin ,élO¡"},
        {"contador", "simulado/contador", "Tu mensaje tiene 2 palabras y 12 caracteres."},
        {"partes", "simulado/eco", "[simulado/eco] Has dicho: uno y dos"},
    };
    for (const auto& c : replies) {
      const json::value r = member(member(out, "replies"), c.check);
      SCOPED_TRACE(c.check + (": " + json::serialize(r)));
      EXPECT_EQ(text(r, "content"), c.content);
      EXPECT_EQ(text(r, "model"), c.model);
      EXPECT_EQ(text(r, "object"), "chat.completion");
      EXPECT_EQ(text(r, "role"), "assistant");
      EXPECT_EQ(text(r, "finish_reason"), "stop");
    }

    // The stream: the role first, then the text in several pieces, then stop.
    const json::value stream = member(out, "stream");
    SCOPED_TRACE("stream: " + json::serialize(stream));
    const json::value chunks = member(stream, "chunks");
    ASSERT_TRUE(chunks.is_array());
    const auto& list = chunks.as_array();
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(text(list.front(), "role"), "assistant");
    EXPECT_TRUE(member(list.front(), "content").is_null());
    EXPECT_EQ(text(list.back(), "finish_reason"), "stop");
    EXPECT_TRUE(member(list.back(), "content").is_null());
    for (std::size_t i = 1; i + 1 < list.size(); ++i) {
      EXPECT_TRUE(member(list[i], "content").is_string()) << i;
      EXPECT_TRUE(member(list[i], "finish_reason").is_null()) << i;
    }
    for (const auto& c : list) {
      EXPECT_EQ(text(c, "object"), "chat.completion.chunk");
      EXPECT_EQ(text(c, "model"), "simulado/eco");
    }
    EXPECT_EQ(text(stream, "text"), "[simulado/eco] Has dicho: uno dos tres");
    EXPECT_EQ(member(stream, "count"), static_cast<std::int64_t>(list.size()));
    EXPECT_EQ(member(stream, "one_id"), true);

    // Errors reach the client as its own classes, with our status and text.
    struct Failure {
      const char* check;
      const char* errorClass;
      int status;
      const char* inMessage;
      bool ours;  // the AI service's error shape, not the portal's
    };
    const Failure failures[] = {
        {"red", "NotFoundError", 404, "los modelos de red ya no están disponibles: la IA es sólo local", true},
        {"red_stream", "NotFoundError", 404, "los modelos de red ya no están disponibles: la IA es sólo local", true},
        {"desconocido", "NotFoundError", 404, "modelo \"nadie-sabe\" no encontrado", true},
        {"sin_clave", "AuthenticationError", 401, "falta la clave de API de OpenAI", true},
        {"token_ajeno", "AuthenticationError", 401, "sesión no válida", false},
    };
    for (const auto& f : failures) {
      const json::value e = member(member(out, "errors"), f.check);
      SCOPED_TRACE(f.check + (": " + json::serialize(e)));
      EXPECT_EQ(member(e, "failed"), true);
      EXPECT_EQ(text(e, "class"), f.errorClass);
      EXPECT_EQ(member(e, "status"), f.status);
      EXPECT_NE(text(e, "message").find(f.inMessage), std::string::npos);
      if (f.ours) {
        EXPECT_EQ(text(e, "type"), "korvel_error");
        EXPECT_EQ(member(e, "code"), f.status);
      }
    }
  }
}

TEST_F(JsAITest, BedrockSignaturesCheckOutWithAnIndependentSigner) {
  const std::string accessKeyID = "AKIAKORVELPRUEBA01";
  // A secret with the characters real ones have ("/" and "+").
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYSECRETOKEY";
  BedrockFake fake(accessKeyID, secret, "eu-west-1");

  auto set = configure("bedrock", {{"enabled", true},
                                   {"base_url", fake.URL()},
                                   {"api_key", secret},
                                   {"extra", {{"access_key_id", accessKeyID}, {"region", "eu-west-1"}}}});
  ASSERT_EQ(set.status, 200u) << describe(set);

  struct Case {
    const char* model;  // after "bedrock/"
    const char* path;   // as the node must send it
  };
  const Case cases[] = {
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", "/model/anthropic.claude-3-5-sonnet-20240620-v1:0/converse"},
      {"meta/llama3", "/model/meta%2Fllama3/converse"},
      {"modelo con espacio ñ", "/model/modelo%20con%20espacio%20%C3%B1/converse"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string model = std::string("bedrock/") + c.model;
    json::array messages{json::object{{"role", "system"}, {"content", "Sé breve."}},
                         json::object{{"role", "user"}, {"content", "hola bedrock"}}};
    auto r = node.Post("/v1/chat/completions", {{"model", model}, {"max_tokens", 64}, {"messages", messages}},
                       kChatLimit);
    ASSERT_EQ(r.status, 200u) << describe(r);
    const json::value choice = member(r.body, "choices").is_array() && !r.body.at("choices").as_array().empty()
                                   ? r.body.at("choices").as_array()[0]
                                   : json::value(nullptr);
    const std::string answer = text(member(choice, "message"), "content");
    EXPECT_TRUE(answer.starts_with("firma correcta")) << answer;
    EXPECT_NE(answer.find(std::string("modelo=") + c.model + " |"), std::string::npos) << answer;
    EXPECT_NE(answer.find("maxTokens=64 |"), std::string::npos) << answer;
    EXPECT_NE(answer.find("texto=hola bedrock"), std::string::npos) << answer;
    EXPECT_EQ(text(r.body, "model"), model);
    EXPECT_EQ(member(member(r.body, "usage"), "prompt_tokens"), 3);
    EXPECT_EQ(member(member(r.body, "usage"), "completion_tokens"), 5);

    auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(text(requests.back(), "path"), c.path);
    EXPECT_EQ(member(requests.back(), "matched"), true);
    seen = requests.size();
  }

  // The stand-in does tell a wrong signature: the same request under
  // another secret is refused, and the node passes the refusal on.
  set = configure("bedrock", {{"api_key", "otro-secreto-que-no-vale"}});
  ASSERT_EQ(set.status, 200u) << describe(set);
  auto refused = node.Post("/v1/chat/completions",
                           {{"model", "bedrock/meta/llama3"},
                            {"messages", json::array{json::object{{"role", "user"}, {"content", "hola"}}}}},
                           kChatLimit);
  EXPECT_EQ(refused.status, 403u) << describe(refused);
  EXPECT_NE(refused.text.find("firma incorrecta"), std::string::npos) << describe(refused);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), seen + 1);
  EXPECT_EQ(member(requests.back(), "matched"), false);

  // The secrets never reach the log.
  node.Pump();
  EXPECT_EQ(node.Log().find(secret), std::string::npos);
  EXPECT_EQ(node.Log().find("otro-secreto-que-no-vale"), std::string::npos);
}

}  // namespace
}  // namespace korvel::ai
