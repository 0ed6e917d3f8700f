// State files survive crashes: every version on disk is whole.
#include "util/state_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <random>

#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace korvel::util {
namespace {

using korvel::testing::TempDir;
namespace fs = std::filesystem;

// Version i carries i and a filler whose length depends on i, so a torn or
// mixed file cannot pass for a written one.
boost::json::value version(std::int64_t i) {
  // The length steps by 7919 modulo 200000, so neighbouring versions differ clearly in size:
  // version 0 has 1000 filler characters, version 1 has 8919, and version 26 wraps round to 6894.
  return boost::json::object{{"v", i}, {"relleno", std::string(static_cast<std::size_t>(1000 + (i * 7919) % 200000), 'x')}};
}

TEST(StateFileTest, SurvivesSigkillAtAnyMoment) {
  TempDir dir;
  fs::path file = dir / "estado.json";
  // A whole file must exist before the first kill, since a child may die before it finishes any
  // save.
  ASSERT_TRUE(SaveStateFile(file, version(0)));
  std::mt19937 rng(42);
  std::int64_t next = 1;
  constexpr int kKills = 40;
  for (int round = 0; round < kKills; ++round) {
    std::int64_t first = next;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop; only SIGKILL ends it, so it cannot run on into the
      // parent's checks.
      for (std::int64_t i = first;; ++i) (void)SaveStateFile(file, version(i));
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    next += 1000000;  // each child writes from its own range

    auto loaded = LoadStateFile(file);
    ASSERT_TRUE(loaded) << "round " << round;
    std::int64_t v = loaded->at("v").as_int64();
    // Nobody knows which save was the last to land, so the expected content is rebuilt from the
    // number found in the file.
    EXPECT_EQ(*loaded, version(v)) << "round " << round;
  }
  // Nothing was ever set aside as unreadable.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("corrupto"), std::string::npos);
}

TEST(StateFileTest, WritesPrivateFilesAndFolders) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a/b/c"));
  struct stat st{};
  ::stat((dir / "a/b/c").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir / "a/f", "hola"));
  ::stat((dir / "a/f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A finished write leaves no temporary file next to its target.
  EXPECT_FALSE(fs::exists(dir / "a/f.tmp"));
}

TEST(StateFileTest, UnparsableFileIsMovedAsideAndLogged) {
  TempDir dir;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // The last two are valid JSON but not objects, and they are set aside just like broken text.
  for (const std::string bad : {"{roto", "[1,2]", "\"texto\""}) {
    std::ofstream(dir / "x.json") << bad;
    EXPECT_FALSE(LoadStateFile(dir / "x.json"));
    EXPECT_FALSE(fs::exists(dir / "x.json"));
  }
  // The sink refers to the local lines, so it must be removed before they go out of scope.
  SetLogSink(nullptr);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    aside += e.path().filename().string().starts_with("x.json.corrupto-");
  // All three bad files had the same name, so each move needs a different suffix or it would
  // overwrite an earlier copy.
  EXPECT_EQ(aside, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("x.json"), std::string::npos);
  EXPECT_FALSE(LoadStateFile(dir / "ausente.json"));  // missing: quietly empty
}

TEST(StateFileTest, FailedSaveIsReportedAndLogged) {
  TempDir dir;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // The parent folder does not exist and saving does not create it, which forces the failure.
  auto r = SaveStateFile(dir / "no-existe" / "x.json", boost::json::object{});
  SetLogSink(nullptr);
  EXPECT_FALSE(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no se pudo guardar"), std::string::npos);
  EXPECT_NE(lines[0].find("x.json"), std::string::npos);
}

TEST(StateFileTest, ExclusiveCreateNeverReplaces) {
  TempDir dir;
  ASSERT_TRUE(CreateFileExclusive(dir / "k", "uno"));
  auto again = CreateFileExclusive(dir / "k", "dos");
  ASSERT_FALSE(again);
  // An existing file has its own error kind, so callers can tell it from other failures.
  EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(*ReadFile(dir / "k"), "uno");
}

}  // namespace
}  // namespace korvel::util
