// The AI key store as the running node keeps it: a key set through the
// portal is shown only by its last characters, is written nowhere in clear
// and never logged, and the sealed store opens only under the identity that
// wrote it; a node refuses to start with a store it cannot open, and starts
// again, key intact, once the files are back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mesh/korvel_node.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::ai {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::RunProcess;
using korvel::testing::TempDir;

constexpr const char* kSecret = "sk-SECRETO-9f8e7d6c5b4a-XYZ";
constexpr const char* kUndecryptableText = "no se pudo descifrar el almacén de claves (¿identidad distinta?)";
constexpr auto kStopLimit = 15s;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file under dir that holds needle, byte for byte.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && readAll(e.path()).find(needle) != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

// The provider's row in GET /api/ia/proveedores.
json::object providerRow(const Korvel& k, const std::string& id) {
  auto r = k.Get("/api/ia/proveedores");
  EXPECT_EQ(r.status, 200u) << describe(r);
  if (!r.body.is_object() || !r.body.as_object().contains("providers")) return {};
  for (const auto& p : r.body.at("providers").as_array())
    if (p.is_object() && p.as_object().contains("id") && p.at("id") == id.c_str()) return p.as_object();
  return {};
}

// Stops the node and returns everything it logged.
std::string stop(Korvel& k) {
  k.proc->Signal(SIGTERM);
  auto r = k.proc->Wait(kStopLimit);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.err;
}

class AIKeysTest : public ::testing::Test {
 protected:
  // Starting must fail, and say why.
  void expectRefusedStart(const char* why) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(node.Start());
    auto r = node.proc->Wait(kStopLimit);
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(kUndecryptableText), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  }

  Korvel node{"llavero"};
};

TEST_F(AIKeysTest, KeyIsSealedHiddenAndBoundToTheIdentity) {
  ASSERT_TRUE(node.Start()) << node.LogTail(30);
  auto set = node.Post("/api/ia/proveedores/openai", json::object{{"api_key", kSecret}});
  ASSERT_EQ(set.status, 200u) << describe(set);

  auto row = providerRow(node, "openai");
  EXPECT_EQ(row["has_key"], true) << json::serialize(row);
  EXPECT_EQ(row["key_hint"], "…-XYZ") << json::serialize(row);
  EXPECT_EQ(providerRow(node, "groq")["has_key"], false);
  auto listing = node.Get("/api/ia/proveedores");
  EXPECT_EQ(listing.text.find(kSecret), std::string::npos);
  std::string log = stop(node);

  const fs::path dir = node.dir.path();
  const fs::path store = dir / "ia" / "claves_ia.cifrado";
  const fs::path identity = dir / "identidad.key";
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(filesHolding(dir, kSecret), std::vector<std::string>{});
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  const std::string sealed = readAll(store);
  const std::string ownIdentity = readAll(identity);
  ASSERT_GT(sealed.size(), 16u);

  // (a) One byte of the store changed.
  std::string damaged = sealed;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  writeAll(store, damaged);
  ASSERT_NO_FATAL_FAILURE(expectRefusedStart("store with one byte changed"));

  // (b) The store intact, but another node's identity.
  writeAll(store, sealed);
  TempDir other;
  auto made = RunProcess(KORVEL_EXE, {"-datos", other.path().string(), "-token"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string otherIdentity = readAll(other.path() / "identidad.key");
  ASSERT_FALSE(otherIdentity.empty());
  ASSERT_NE(otherIdentity, ownIdentity);
  writeAll(identity, otherIdentity);
  ASSERT_NO_FATAL_FAILURE(expectRefusedStart("another node's identity"));
  // A refused start leaves the store as it was.
  EXPECT_EQ(readAll(store), sealed);

  // (c) Both back: the node starts and still has the key.
  writeAll(identity, ownIdentity);
  ASSERT_TRUE(node.Start()) << node.LogTail(30);
  row = providerRow(node, "openai");
  EXPECT_EQ(row["has_key"], true) << json::serialize(row);
  EXPECT_EQ(row["key_hint"], "…-XYZ") << json::serialize(row);
  log = stop(node);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(filesHolding(dir, kSecret), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvel::ai
