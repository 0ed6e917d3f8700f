// Manifests and site paths: the one canonical text of a manifest, and the
// paths and hashes a manifest from elsewhere may carry.
#include "sites/manifest.hpp"

#include <gtest/gtest.h>

namespace korvel::sites {
namespace {

TEST(SitePaths, CleanSitePathKeepsOnlyPlainRelativePaths) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Backslashes count as separators, and empty or "." parts drop out. ".." removes the part before
  // it, if there is one, so "a/b/.." gives "a". A path with nothing left, or with a hidden part,
  // gives no value.
  const Case cases[] = {
      {"index.html", "index.html"},
      {"/css//estilo.css", "css/estilo.css"},
      {R"(img\logo.png)", "img/logo.png"},
      {"./a/./b.txt", "a/b.txt"},
      {"a/../b.txt", "b.txt"},
      {"../../etc/passwd", "etc/passwd"},  // never above the site's root
      {"", std::nullopt},
      {"/", std::nullopt},
      {"..", std::nullopt},
      {".git/config", std::nullopt},
      {"docs/.env", std::nullopt},
      {"a/b/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSitePath(c.in), c.out) << c.in;
}

// The files are added out of key order, and one name holds an ampersand, so that the text test
// covers sorting and escaping.
Manifest sample() {
  Manifest m;
  m.Name = "casa";
  m.Created = 1797400000;
  m.Files["index.html"] = {std::string(64, 'a'), 12, "text/html; charset=utf-8"};
  m.Files["css/a&b.css"] = {std::string(64, 'b'), 3, "text/css; charset=utf-8"};
  return m;
}

TEST(Manifests, TheStoredTextIsCompactOrderedAndReadsBack) {
  const Manifest m = sample();
  const std::string text = ManifestJSON(m);
  EXPECT_EQ(text, R"({"name":"casa","created":1797400000,"files":{"css/a\u0026b.css":{"hash":")" +
                      std::string(64, 'b') + R"(","size":3,"mime":"text/css; charset=utf-8"},"index.html":{"hash":")" +
                      std::string(64, 'a') + R"(","size":12,"mime":"text/html; charset=utf-8"}}})");
  auto back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
  // Writing the parsed manifest again must give the same bytes, not just an equal value.
  EXPECT_EQ(ManifestJSON(*back), text);
}

TEST(Manifests, AManifestFromElsewhereIsChecked) {
  const std::string hash(64, 'c');
  // Pastes its arguments in unescaped; size is a string so that a quoted number can be tried.
  auto withFile = [&](const std::string& path, const std::string& fileHash, const std::string& size) {
    return R"({"name":"x","created":1,"files":{")" + path + R"(":{"hash":")" + fileHash + R"(","size":)" + size +
           R"(,"mime":"text/plain"}}})";
  };
  // Shows that the template itself is valid, so each single-field change below causes its own
  // failure.
  EXPECT_TRUE(ParseManifest(withFile("index.html", hash, "5")));
  // Paths are refused here, not repaired: cleanSitePath would turn "a//b" into "a/b".
  for (const auto& bad : {withFile("../x", hash, "5"), withFile(".hidden", hash, "5"), withFile("a//b", hash, "5"),
                          withFile("index.html", "ABC", "5"), withFile("index.html", hash, "-1"),
                          withFile("index.html", hash, "\"5\""), std::string("[]"), std::string("{no json")}) {
    auto r = ParseManifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("manifiesto inválido")) << r.error().message;
  }
  // A well-formed size over the limit gets its own message.
  auto huge = ParseManifest(withFile("index.html", hash, "3000000000"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "sitio demasiado grande");
}

}  // namespace
}  // namespace korvel::sites
