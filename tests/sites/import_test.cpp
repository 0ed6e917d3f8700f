// Collecting the files of a site from a folder or a ZIP archive: what is
// taken, what is skipped, and the archives and folders that must fail.
#include "sites/import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "cas/files.hpp"
#include "support/temp_dir.hpp"

namespace korvel::sites {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, ManifestFile>;
using Contents = std::map<std::string, std::string>;  // site path -> bytes

// The parent folders come first because a stream opened in a missing folder creates nothing. The
// stream is a temporary, so the file is flushed and closed by the time the function returns and an
// import can read it at once.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A linear congruential generator with a fixed seed, so each run gets the same bytes. The
// multiplication wraps modulo 2^32, which is well defined for an unsigned type, and the top byte
// is taken because the low bits of such a generator repeat after short periods.
std::string pseudoRandom(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so no blobs carry over between tests.
// Within one test, every import goes into the same store.
class ImportTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies may use store_ without
  // checking it for null.
  void SetUp() override {
    auto opened = cas::Store::Open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }

  // Every file of the map holds exactly the expected bytes, with the size and
  // type of its path.
  void expectContents(const Files& files, const Contents& want) {
    // Both maps iterate in key order, so the two path lists can be compared directly, and one
    // comparison shows missing as well as extra paths.
    std::vector<std::string> got, wanted;
    for (const auto& [path, f] : files) got.push_back(path);
    for (const auto& [path, bytes] : want) wanted.push_back(path);
    EXPECT_EQ(got, wanted);
    for (const auto& [path, bytes] : want) {
      auto it = files.find(path);
      // A missing path was already reported by the list comparison; going on would dereference
      // end().
      if (it == files.end()) continue;
      auto stored = store_->ReadAll(it->second.Hash);
      // A fatal assertion leaves only this helper, not the calling test, and it compiles only
      // because the helper returns void.
      ASSERT_TRUE(stored) << path;
      EXPECT_EQ(*stored, bytes) << path;
      EXPECT_EQ(it->second.Size, static_cast<std::int64_t>(bytes.size())) << path;
      EXPECT_EQ(it->second.Mime, cas::mimeOf(path)) << path;
    }
  }

  // Counts the regular files below the store's root, leaving out those whose direct parent folder
  // is called "tmp". A file deeper below such a folder would still be counted.
  std::size_t blobCount() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(store_->Root()))
      if (e.is_regular_file() && e.path().parent_path().filename() != "tmp") ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the store goes before the folder it lives in. Keep
  // dir_ declared first.
  testing::TempDir dir_;
  std::unique_ptr<cas::Store> store_;
};

// ---------------------------------------------------------------- ZIP

struct Entry {
  // Every field has a default, so a case names only what matters to it. Designated initialisers
  // must follow the order of declaration, so moving a field breaks the cases below.
  std::string name = {};
  std::string data = {};
  // A negative value keeps the key out of the layout; zero or more is passed to the script.
  std::int64_t zeros = -1;
  bool deflate = false;
  bool symlink = false;
  // The size the entry claims, which may differ from its real data. Negative keeps the key out, as
  // with zeros.
  std::int64_t declare = -1;
  bool encrypted = false;
};

class ImportZipTest : public ImportTest {
 protected:
  // Describes the entries in a JSON file and lets a Python script build the archive from it. The
  // vector and the JSON array both keep order and repeated names, which the cases about duplicates
  // depend on; a map would lose them. Needs python3 on the path.
  fs::path makeZip(const std::vector<Entry>& entries) {
    boost::json::array layout;
    for (const auto& e : entries) {
      boost::json::object o{{"name", e.name},
                            {"data", e.data},
                            {"deflate", e.deflate},
                            {"symlink", e.symlink},
                            {"encrypted", e.encrypted}};
      if (e.zeros >= 0) o["zeros"] = e.zeros;
      if (e.declare >= 0) o["declare"] = e.declare;
      layout.push_back(std::move(o));
    }
    // The counter moves on only in the next statement, so a layout and its archive share a number:
    // layout0.json goes with site0.zip.
    const fs::path layoutPath = dir_ / fmt::format("layout{}.json", made_);
    const fs::path out = dir_ / fmt::format("site{}.zip", made_++);
    writeFile(layoutPath, boost::json::serialize(layout));
    const std::string command = fmt::format("python3 '{}/tests/sites/import_make_zip.py' '{}' '{}'", KORVEL_SOURCE_DIR,
                                            out.string(), layoutPath.string());
    // This has to be EXPECT, since ASSERT returns without a value and cannot be used in a function
    // that returns a path. After a failure the path is still returned, and the import then reports
    // its own error.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // Keeps the archives of one test apart, as when the table below builds one for each case.
  int made_ = 0;
};

TEST_F(ImportZipTest, ArchivesGiveTheirFilesOrFail) {
  // The size cases sit around this limit. One and a half times the limit fails alone. Exactly the
  // limit fails once the single byte of index.html is added, making limit + 1. Exactly the limit
  // alone passes the size check, so the failure must come from the one stored byte not matching
  // the declared size.
  const std::int64_t limit = kMaxSiteBytes;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Contents files;             // on success
    // Empty means that the import must succeed, and only then is files compared.
    std::string error;          // the message begins with this
    std::string mentions = {};  // and names this
  };
  const std::vector<Case> cases = {
      {"plain files, folders skipped",
       {{.name = "css/"}, {.name = "index.html", .data = "<h1>hola</h1>"}, {.name = "css/a.css", .data = "b{}"}},
       {{"index.html", "<h1>hola</h1>"}, {"css/a.css", "b{}"}},
       ""},
      {"one top folder holding index.html is removed",
       {{.name = "web/"}, {.name = "web/index.html", .data = "i"}, {.name = "web/css/a.css", .data = "c"}},
       {{"index.html", "i"}, {"css/a.css", "c"}},
       ""},
      {"the top folder also with backslashes",
       {{.name = "web\\index.html", .data = "i"}, {.name = "web\\img\\l.png", .data = "p", .deflate = true}},
       {{"index.html", "i"}, {"img/l.png", "p"}},
       ""},
      {"a top folder without its own index.html stays",
       {{.name = "web/sub/index.html", .data = "i"}, {.name = "web/a.html", .data = "a"}},
       {{"web/sub/index.html", "i"}, {"web/a.html", "a"}},
       ""},
      {"two top folders keep their paths",
       {{.name = "a/index.html", .data = "1"}, {.name = "b/index.html", .data = "2"}},
       {{"a/index.html", "1"}, {"b/index.html", "2"}},
       ""},
      {"nothing escapes the site, hidden paths are skipped",
       {{.name = "index.html", .data = "i"},
        {.name = "../evil.html", .data = "e"},
        {.name = "/abs/x.html", .data = "x"},
        {.name = "a\\b.html", .data = "b"},
        {.name = "..\\..\\up.html", .data = "u"},
        {.name = ".git/config", .data = "g"},
        {.name = "docs/.env", .data = "s"},
        {.name = "..", .data = "d"}},
       {{"index.html", "i"}, {"evil.html", "e"}, {"abs/x.html", "x"}, {"a/b.html", "b"}, {"up.html", "u"}},
       ""},
      {"symlink entries are skipped",
       {{.name = "index.html", .data = "i"}, {.name = "passwd.html", .data = "/etc/passwd", .symlink = true}},
       {{"index.html", "i"}},
       ""},
      {"an empty archive has no files", {}, {}, ""},
      {"a repeated name",
       {{.name = "index.html", .data = "1"}, {.name = "index.html", .data = "2"}},
       {},
       "zip no válido: ruta repetida index.html"},
      {"two names with the same clean path",
       {{.name = "a/b.html", .data = "1"}, {.name = "a\\b.html", .data = "2"}},
       {},
       "zip no válido: ruta repetida a/b.html"},
      {"a declared size past the limit",
       {{.name = "index.html", .data = "i"}, {.name = "big.bin", .data = "x", .declare = 3 * (limit / 2)}},
       {},
       kSiteTooBig},
      {"a declared size past the limit with what is stored",
       {{.name = "index.html", .data = "i"}, {.name = "big.bin", .data = "x", .declare = limit}},
       {},
       kSiteTooBig},
      {"a declared size right at the limit is read, and does not match",
       {{.name = "big.bin", .data = "x", .declare = limit}},
       {},
       "zip no válido: ",
       "big.bin"},
      {"an entry expanding past its declared size",
       {{.name = "index.html", .data = "i"}, {.name = "bomb.html", .zeros = 1 << 20, .deflate = true, .declare = 100}},
       {},
       "zip no válido: ",
       "bomb.html"},
      {"an entry shorter than declared",
       {{.name = "short.html", .data = "hola", .declare = 10}},
       {},
       "zip no válido: "},
      {"an encrypted entry",
       {{.name = "index.html", .data = "i", .encrypted = true}},
       {},
       "zip no válido: ",
       "index.html"},
  };
  // The fatal assertions in this loop end the whole test, so the cases after a failing one do not
  // run; the trace tells which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto files = ImportZip(makeZip(c.entries), *store_);
    if (c.error.empty()) {
      ASSERT_TRUE(files) << files.error().message;
      expectContents(*files, c.files);
    } else {
      ASSERT_FALSE(files);
      EXPECT_TRUE(files.error().message.starts_with(c.error)) << files.error().message;
      // An empty mentions is found at position 0, so cases that leave it out pass this check.
      EXPECT_NE(files.error().message.find(c.mentions), std::string::npos) << files.error().message;
    }
  }
}

TEST_F(ImportZipTest, WhatIsNotAnArchiveFails) {
  writeFile(dir_ / "text.zip", "esto no es un zip");
  // The second path is never created, so a file with the wrong content and an absent file must
  // both give the same prefix.
  for (const auto& path : {dir_ / "text.zip", dir_ / "missing.zip"}) {
    auto files = ImportZip(path, *store_);
    ASSERT_FALSE(files) << path;
    EXPECT_TRUE(files.error().message.starts_with("zip no válido: ")) << files.error().message;
    // Longer than the bare prefix, so some reason has to follow it.
    EXPECT_GT(files.error().message.size(), std::string_view("zip no válido: ").size());
  }
}

// The archive holds a good entry and then one that expands to 4,194,304 zeros while declaring 10.
// The good blob stays in the store although the import fails; the partial one must be gone, from
// the blobs and from tmp alike.
TEST_F(ImportZipTest, AnEntryThatLiesLeavesNoBlobBehind) {
  auto files = ImportZip(makeZip({{.name = "index.html", .data = "i"},
                                  {.name = "bomb.html", .zeros = 4 << 20, .deflate = true, .declare = 10}}),
                         *store_);
  ASSERT_FALSE(files);
  EXPECT_EQ(blobCount(), 1u);  // index.html only
  EXPECT_TRUE(fs::is_empty(store_->Root() / "tmp"));
}

// The callback gets running totals, not the size of each file: 3 bytes after the first, then 3 + 2
// = 5. The folder entry causes no call, and the deflated file counts with its unpacked size.
TEST_F(ImportZipTest, ProgressFollowsEveryStoredFile) {
  std::vector<std::pair<std::size_t, std::int64_t>> seen;
  auto files = ImportZip(makeZip({{.name = "index.html", .data = "abc"},
                                  {.name = "skip/", .data = ""},
                                  {.name = "b.css", .data = "de", .deflate = true}}),
                         *store_, [&](std::size_t n, std::int64_t bytes) { seen.emplace_back(n, bytes); });
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::int64_t>>{{1, 3}, {2, 5}}));
}

TEST_F(ImportZipTest, TheFileAfterTheLastAllowedFails) {
  std::vector<Entry> entries;
  // The <= makes one entry more than allowed. All of them are empty, so the byte limit, which
  // gives the same message, cannot be the cause of the failure.
  for (std::size_t i = 0; i <= kMaxSiteFiles; ++i) entries.push_back({.name = fmt::format("f{}.txt", i)});
  std::size_t stored = 0;
  auto files = ImportZip(makeZip(entries), *store_, [&](std::size_t n, std::int64_t) { stored = n; });
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, kSiteTooBig);
  EXPECT_EQ(stored, kMaxSiteFiles);  // the last allowed one was still taken
}

// ---------------------------------------------------------------- folders

using ImportFolderTest = ImportTest;

TEST_F(ImportFolderTest, TakesOnlyPlainVisibleFilesInside) {
  const fs::path site = dir_ / "site";
  const fs::path outside = dir_ / "outside";
  const std::string big = pseudoRandom(200 * 1024);  // several pieces
  // The PNG bytes need their explicit length of 6, because the literal holds zero bytes and would
  // otherwise end at the first one.
  const Contents want = {{"index.html", "<h1>hola</h1>"},
                         {"css/a.css", "b{}"},
                         {"img/logo.png", std::string("\x89PNG\0\0", 6)},
                         {"sub/deep/x.txt", ""},
                         {"big.bin", big}};
  for (const auto& [path, bytes] : want) writeFile(site / path, bytes);
  writeFile(site / ".git/config", "[core]");
  writeFile(site / ".git/objects/ab/cd", "obj");
  writeFile(site / ".hidden/visible.html", "no");
  writeFile(site / ".env", "SECRET=1");
  writeFile(site / "sub/.secret", "no");
  writeFile(outside / "secret.html", "fuera");
  // Links are skipped for being links, wherever they lead: to a file outside, to a folder outside,
  // and, with alias.html, to a file of the site itself.
  fs::create_symlink(outside / "secret.html", site / "secret.html");
  fs::create_directory_symlink(outside, site / "linked");
  fs::create_symlink("index.html", site / "alias.html");
  // Opening a FIFO for reading blocks until a writer appears, so an import that opened it before
  // checking its type would hang here.
  ASSERT_EQ(::mkfifo((site / "pipe.html").c_str(), 0600), 0);

  std::size_t calls = 0;
  std::int64_t lastBytes = 0;
  // The count must start at 1 and rise by one with each call, and the empty x.txt gets a call too.
  auto files = ImportFolder(site, *store_, [&](std::size_t n, std::int64_t bytes) {
    EXPECT_EQ(n, ++calls);
    lastBytes = bytes;
  });
  ASSERT_TRUE(files) << files.error().message;
  expectContents(*files, want);
  EXPECT_EQ(calls, want.size());
  // The empty file adds nothing: 13 + 3 + 6 + 204,800 = 204,822.
  EXPECT_EQ(lastBytes, static_cast<std::int64_t>(13 + 3 + 6 + big.size()));
}

// The rule about hidden names applies to what lies below the given folder, not to the folder
// itself.
TEST_F(ImportFolderTest, AHiddenRootIsStillWalked) {
  writeFile(dir_ / ".web/index.html", "i");
  auto files = ImportFolder(dir_ / ".web", *store_);
  ASSERT_TRUE(files) << files.error().message;
  expectContents(*files, {{"index.html", "i"}});
}

TEST_F(ImportFolderTest, AFolderThatCannotBeReadFails) {
  writeFile(dir_ / "file.html", "x");
  for (const auto& path : {dir_ / "missing", dir_ / "file.html"}) {
    auto files = ImportFolder(path, *store_);
    ASSERT_FALSE(files);
    EXPECT_TRUE(files.error().message.starts_with("no se pudo leer la carpeta " + path.string() + ": "))
        << files.error().message;
  }
}

TEST_F(ImportFolderTest, AnUnreadableSubfolderFails) {
  // Permission bits do not hold root back, so the import would succeed and the test would fail for
  // no good reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  writeFile(dir_ / "site/index.html", "i");
  fs::create_directories(dir_ / "site/closed");
  fs::permissions(dir_ / "site/closed", fs::perms::none);
  auto files = ImportFolder(dir_ / "site", *store_);
  // Restored before the first fatal assertion, so that the temporary folder can be cleaned up even
  // when the test fails.
  fs::permissions(dir_ / "site/closed", fs::perms::owner_all);
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message.find("closed"), std::string::npos) << files.error().message;
}

TEST_F(ImportFolderTest, TheFileAfterTheLastAllowedFails) {
  const fs::path site = dir_ / "site";
  fs::create_directories(site);
  // Each temporary stream creates an empty file and closes it at once, so the loop does not pile
  // up open descriptors. As with the ZIP, no bytes means that only the number of files can fail.
  for (std::size_t i = 0; i <= kMaxSiteFiles; ++i) std::ofstream(site / fmt::format("f{:05}.txt", i));
  std::size_t stored = 0;
  auto files = ImportFolder(site, *store_, [&](std::size_t n, std::int64_t) { stored = n; });
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, kSiteTooBig);
  EXPECT_EQ(stored, kMaxSiteFiles);  // the last allowed one was still taken
}

}  // namespace
}  // namespace korvel::sites
