// ClamAV as the node runs it: stand-in scanners for the arguments, the
// output and the limits; the real clamscan and a private clamd with a tiny
// database of our own for the verdicts.
#include "mail/clamav.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mail/screening.hpp"
#include "support/clamav_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::mail {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in scanner: a shell script named like the real one.
void writeScript(const fs::path& dir, const std::string& name, const std::string& body) {
  // An existing folder is no error, so two scripts can share one.
  fs::create_directories(dir);
  // The first line lets the script be started directly. The mode set afterwards matters too, since
  // the search passes over files that are not executable.
  writeFile(dir / name, "#!/bin/sh\n" + body);
  ::chmod((dir / name).c_str(), 0755);
}

// The limit is how long a scan may take before the scanner is killed; 20 seconds leaves room for
// scripts that end by themselves.
ClamAV clamIn(const fs::path& bin, std::chrono::seconds limit = std::chrono::seconds(20)) {
  ClamAV::Options o;
  o.path = {bin.string()};
  o.limit = limit;
  return ClamAV(o);
}

// ---------------------------------------------------------------- stand-ins

TEST(ClamAVStandIn, NothingInstalled) {
  testing::TempDir dir;
  fs::create_directories(dir / "vacio");
  auto clam = clamIn(dir / "vacio");
  EXPECT_EQ(clam.Available(), "");
  // The file is never created: with no scanner to run, the answer does not depend on it.
  auto r = clam.Scan(dir / "x.txt");
  EXPECT_EQ(r.detection, "");
  EXPECT_EQ(r.info, "ClamAV no instalado");

  auto status = clam.Status();
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_EQ(status.at("engine"), "");
  const auto& help = status.at("install_help").as_object();
  EXPECT_EQ(help.at("linux"), "sudo apt install clamav clamav-daemon  (Fedora: sudo dnf install clamav clamd)");
  EXPECT_EQ(help.at("macos"), "brew install clamav");
  EXPECT_EQ(help.at("windows"), "Descarga ClamAV desde https://www.clamav.net/downloads e instálalo; reinicia Korvel.");
}

TEST(ClamAVStandIn, TheDaemonClientComesFirstOnTheWholePath) {
  testing::TempDir dir;
  writeScript(dir / "uno", "clamscan", "exit 0\n");
  writeScript(dir / "dos", "clamdscan", "exit 0\n");
  fs::create_directories(dir / "tres");
  writeFile(dir / "tres" / "clamdscan", "");  // not executable: skipped
  ClamAV::Options o;
  // The empty entry gives nothing, tres holds a clamdscan that cannot be run, and uno holds only
  // clamscan. dos still wins although it comes last, because clamdscan is looked for in every
  // folder before clamscan is accepted.
  o.path = {"", (dir / "tres").string(), (dir / "uno").string(), (dir / "dos").string()};
  ClamAV clam(o);
  EXPECT_EQ(clam.Available(), (dir / "dos" / "clamdscan").string());
  EXPECT_EQ(clam.Status().at("engine"), "clamdscan");
  EXPECT_EQ(clam.Status().at("installed"), true);

  o.path = {(dir / "uno").string()};
  EXPECT_EQ(ClamAV(o).Available(), (dir / "uno" / "clamscan").string());
}

// Each stand-in writes its arguments, one a line, next to itself.
TEST(ClamAVStandIn, ArgumentsAreExactlyTheseWords) {
  testing::TempDir dir;
  // The script takes folder and name from $0, so each client leaves its own file, args.clamdscan
  // or args.clamscan. The redirection overwrites, so a second scan replaces the record of the
  // first.
  const std::string record = "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args.$(basename \"$0\")\"\n";
  // Exit 2 is a failure, which makes one Scan run both clients and record both argument lists.
  writeScript(dir / "bin", "clamdscan", record + "exit 2\n");
  writeScript(dir / "bin", "clamscan", record + "exit 0\n");
  // A name with a leading dash could be read as an option. Here the full path starts with a slash,
  // so it is passed unchanged.
  const fs::path file = dir / "-raro.txt";
  writeFile(file, "hola");

  auto plain = clamIn(dir / "bin").Scan(file);
  EXPECT_EQ(plain.info, "ClamAV limpio");  // the daemon client failed; clamscan answered
  EXPECT_EQ(readFile(dir / "bin" / "args.clamdscan"), "--no-summary\n--fdpass\n" + file.string() + "\n");
  EXPECT_EQ(readFile(dir / "bin" / "args.clamscan"), "--no-summary\n" + file.string() + "\n");

  ClamAV::Options o;
  o.path = {(dir / "bin").string()};
  o.clamdConfig = "/etc/otro/clamd.conf";
  o.database = "/srv/firmas";
  // A relative name gets ./ in front, so the scanner sees ./-raro.txt and not an option.
  EXPECT_EQ(ClamAV(o).Scan("-raro.txt").info, "ClamAV limpio");
  EXPECT_EQ(readFile(dir / "bin" / "args.clamdscan"),
            "--config-file=/etc/otro/clamd.conf\n--no-summary\n--fdpass\n./-raro.txt\n");
  EXPECT_EQ(readFile(dir / "bin" / "args.clamscan"), "--database=/srv/firmas\n--no-summary\n./-raro.txt\n");
}

TEST(ClamAVStandIn, ExitCodesAndOutput) {
  struct Case {
    std::string script;
    std::string detection, info;
  };
  // Exit 0 is clean whatever was printed, exit 1 is a finding, and exit 2 or death by a signal
  // gives no verdict. The finding is taken from the first FOUND line, after the colon and space:
  // '/tmp/a:b.txt: Win.Test.Uno FOUND' gives 'Win.Test.Uno FOUND', as the colon inside the path
  // has no space after it. Without such a line the trimmed output serves, and with no output the
  // word FOUND, so exit 1 never passes as clean.
  const std::vector<Case> cases = {
      {"echo '/tmp/a b: c.txt: OK'; exit 0\n", "", "ClamAV limpio"},
      {"echo 'LibClamAV Warning: ***'; echo '/tmp/a:b.txt: Win.Test.Uno FOUND'; echo '/tmp/c: Otro FOUND'; exit 1\n",
       "Win.Test.Uno FOUND", ""},
      {"echo '/tmp/a.txt: Win.Test.Dos FOUND\r' >&2; exit 1\n", "Win.Test.Dos FOUND", ""},
      {"printf 'algo raro: Firma.Extraña  \\n\\n'; exit 1\n", "Firma.Extraña", ""},
      {"printf 'sin dos puntos'; exit 1\n", "sin dos puntos", ""},
      {"exit 1\n", "FOUND", ""},
      {"echo 'ERROR: Can not open file'; exit 2\n", "", "ClamAV no pudo analizar"},
      {"kill -9 $$\n", "", "ClamAV no pudo analizar"},
      // More output than is kept must still be read, or the child would block.
      {"i=0; while [ $i -lt 3000 ]; do echo 'LibClamAV Warning: una linea larga de aviso para llenar el tubo'; "
       "i=$((i+1)); done; exit 0\n",
       "", "ClamAV limpio"},
  };
  testing::TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A folder per case, since every script has the same name.
    const auto bin = dir / std::to_string(i);
    writeScript(bin, "clamscan", cases[i].script);
    auto r = clamIn(bin).Scan(dir / "x.txt");
    EXPECT_EQ(r.detection, cases[i].detection) << cases[i].script;
    EXPECT_EQ(r.info, cases[i].info) << cases[i].script;
  }
}

TEST(ClamAVStandIn, AScannerPastItsLimitIsKilled) {
  testing::TempDir dir;
  // exec turns the shell into sleep under the same pid, so the number written down is that of the
  // process that must die.
  writeScript(dir / "bin", "clamscan", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60\n");
  auto r = clamIn(dir / "bin", std::chrono::seconds(1)).Scan(dir / "x.txt");
  EXPECT_EQ(r.info, "ClamAV no pudo analizar");
  const pid_t pid = std::atoi(readFile(dir / "bin" / "pid").c_str());
  // atoi gives 0 for an empty file, and kill with pid 0 would address the test's own process
  // group.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // exists, so this checks the reaping too.
  EXPECT_NE(::kill(pid, 0), 0) << "the scanner still runs";
}

TEST(ClamAVStandIn, ScreeningNotesTheScan) {
  testing::TempDir dir;
  writeScript(dir / "limpio", "clamscan", "exit 0\n");
  // $1 is --no-summary, so the line printed is '--no-summary: Png.Test FOUND'; only the part after
  // the colon reaches the reason.
  writeScript(dir / "sucio", "clamscan", "echo \"$1: Png.Test FOUND\"; exit 1\n");
  // These eight bytes are the PNG signature. They agree with the .png name, so the type check
  // passes and the scanner decides.
  writeFile(dir / "a.png", std::string("\x89PNG\r\n\x1A\n", 8) + "datos");

  auto clean = ScanAttachment("foto.png", dir / "a.png", clamIn(dir / "limpio"));
  EXPECT_FALSE(clean.blocked);
  EXPECT_EQ(clean.note, "tipo+firma, ClamAV limpio");

  auto found = ScanAttachment("foto.png", dir / "a.png", clamIn(dir / "sucio"));
  EXPECT_TRUE(found.blocked);
  EXPECT_EQ(found.reason, "ClamAV: Png.Test FOUND");
  EXPECT_EQ(found.note, "");
}

// ---------------------------------------------------------------- real ClamAV

// A private signature database, files to scan, and a folder per set of
// programs the node may find.
class RealClamAV : public ::testing::Test {
 protected:
  void SetUp() override {
    clamscan_ = testing::FindProgram("clamscan");
    clamdscan_ = testing::FindProgram("clamdscan");
    clamd_ = testing::FindProgram("clamd");
    // Skipping in SetUp keeps the test body from running at all.
    if (clamscan_.empty()) GTEST_SKIP() << "clamscan no está instalado";

    // One string feeds both the database and the file: the signature matches by hash, so a single
    // differing byte would lose it.
    const std::string hashed = "contenido marcado por su hash\n";
    testing::WriteClamDatabase(db(), hashed);
    writeFile(dir_ / "marcado.txt", hashed);
    writeFile(dir_ / "eicar.txt", testing::EicarText());
    writeFile(dir_ / "limpio.txt", "nada que ver aquí\n");
  }

  fs::path db() const { return dir_ / "db"; }

  // A folder holding links to just these programs.
  fs::path binWith(const std::vector<std::string>& programs) {
    // The counter gives bin0, bin1 and so on, so programs linked for one set never show up in
    // another.
    return testing::LinkPrograms(dir_ / ("bin" + std::to_string(bins_++)), programs);
  }

  ClamAV clam(const fs::path& bin, bool withDaemonConfig) {
    ClamAV::Options o;
    o.path = {bin.string()};
    o.database = db().string();
    if (withDaemonConfig) o.clamdConfig = (dir_ / "clamd.conf").string();
    return ClamAV(o);
  }

  // Only the start and the end are compared, because ClamAV marks names from databases that are
  // not its own, as in 'Korvel-Hash-Test.UNOFFICIAL FOUND'.
  static void expectFound(const ClamResult& r, const std::string& signature) {
    EXPECT_TRUE(r.detection.starts_with(signature)) << r.detection;
    EXPECT_TRUE(r.detection.ends_with(" FOUND")) << r.detection;
    EXPECT_EQ(r.info, "");
  }

  testing::TempDir dir_;
  std::string clamscan_, clamdscan_, clamd_;
  int bins_ = 0;
};

TEST_F(RealClamAV, ClamscanWithAPrivateDatabase) {
  auto c = clam(binWith({clamscan_}), false);
  EXPECT_EQ(c.Status().at("engine"), "clamscan");
  expectFound(c.Scan(dir_ / "eicar.txt"), "Eicar-Test-Signature");
  expectFound(c.Scan(dir_ / "marcado.txt"), "Korvel-Hash-Test");
  auto clean = c.Scan(dir_ / "limpio.txt");
  EXPECT_EQ(clean.detection, "");
  EXPECT_EQ(clean.info, "ClamAV limpio");
  // A file that cannot be read must not count as clean.
  EXPECT_EQ(c.Scan(dir_ / "no-existe.txt").info, "ClamAV no pudo analizar");

  auto s = ScanAttachment("prueba.txt", dir_ / "eicar.txt", c);
  EXPECT_TRUE(s.blocked);
  EXPECT_TRUE(s.reason.starts_with("ClamAV: Eicar-Test-Signature")) << s.reason;
  auto ok = ScanAttachment("notas.txt", dir_ / "limpio.txt", c);
  EXPECT_FALSE(ok.blocked) << ok.reason;
  EXPECT_EQ(ok.note, "tipo+firma, ClamAV limpio");
}

// A clamd of our own on a socket in the test folder, then the same client
// once it has stopped: the fallback to clamscan still finds the test file.
TEST_F(RealClamAV, PrivateDaemonAndFallback) {
  // SetUp has already made sure of clamscan, so only the other two are checked.
  if (clamdscan_.empty() || clamd_.empty()) GTEST_SKIP() << "clamd o clamdscan no están instalados";
  testing::PrivateClamd clamd(dir_.path(), db());
  // The address of a Unix socket has room for roughly a hundred bytes of path, which a long
  // temporary folder can exceed.
  ASSERT_TRUE(clamd.SocketFits()) << "socket path too long";
  // clam() builds this path by itself, so the daemon's configuration must be written at the same
  // place.
  ASSERT_EQ(clamd.Config(), dir_ / "clamd.conf");

  // With no clamscan in its folder, onlyClient shows what the daemon alone answers; both has
  // something to fall back to.
  const auto onlyClient = clam(binWith({clamdscan_}), true);
  const auto both = clam(binWith({clamdscan_, clamscan_}), true);
  ASSERT_TRUE(clamd.Start(clamd_)) << clamd.Log();

  EXPECT_EQ(onlyClient.Status().at("engine"), "clamdscan");
  expectFound(onlyClient.Scan(dir_ / "eicar.txt"), "Eicar-Test-Signature");
  expectFound(onlyClient.Scan(dir_ / "marcado.txt"), "Korvel-Hash-Test");
  EXPECT_EQ(onlyClient.Scan(dir_ / "limpio.txt").info, "ClamAV limpio");

  clamd.Stop();
  // The file is the one found a moment ago: without daemon or fallback the result is no verdict,
  // neither clean nor a finding.
  EXPECT_EQ(onlyClient.Scan(dir_ / "eicar.txt").info, "ClamAV no pudo analizar");
  expectFound(both.Scan(dir_ / "eicar.txt"), "Eicar-Test-Signature");
  EXPECT_EQ(both.Scan(dir_ / "limpio.txt").info, "ClamAV limpio");
}

}  // namespace
}  // namespace korvel::mail
