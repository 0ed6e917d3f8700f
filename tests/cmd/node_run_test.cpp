// A node started from the command line: it comes up, refuses a second node on
// the same data directory, and shuts down cleanly on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>


#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using testing::Process;
using testing::RunProcess;
using testing::TempDir;

// The node holds the data directory's lock while it runs.
bool waitUntilLocked(const std::filesystem::path& dir, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::open((dir / "nodo.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (held) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class NodeRunTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    // Port 0 for the portal too, so tests running side by side never collide.
    std::vector<std::string> a = {"-datos", dir.path().string(), "-puerto", "0", "-http", "127.0.0.1:0",
                                  "-abrir=false"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir;
};

TEST_F(NodeRunTest, RunsUntilSignalAndGuardsItsDataDirectory) {
  Process node(KORVEL_EXE, args({"-alias", "casa"}));
  ASSERT_TRUE(waitUntilLocked(dir.path())) << node.ErrSoFar();

  auto second = RunProcess(KORVEL_EXE, args());
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("no se pudo crear el nodo: la carpeta de datos"), std::string::npos) << second.err;

  // The token stays readable while the node runs.
  auto token = RunProcess(KORVEL_EXE, args({"-token"}));
  EXPECT_EQ(token.exitCode, 0) << token.err;
  EXPECT_EQ(token.out.size(), 49u);

  node.Signal(SIGTERM);
  auto r = node.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("cerrando Korvel…"), std::string::npos);
  // Every log line carries the date and time.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(r.err.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    EXPECT_EQ(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(r.err[i])) != 0 : r.err[i] == shape[i], true)
        << r.err;
}

TEST_F(NodeRunTest, PublicPortalWithoutPasswordWarnsAndInterruptStops) {
  Process node(KORVEL_EXE, args({"-remoto"}));
  EXPECT_TRUE(node.WaitForErr("AVISO: el portal escucha en la red local")) << node.ErrSoFar();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(std::chrono::seconds(10)).exitCode, 0);
}

TEST_F(NodeRunTest, EnvironmentPasswordEnablesLoginOnce) {
  std::map<std::string, std::string> env = {{"KORVEL_PORTAL_PASSWORD", "contraseña-larga"},
                                            {"KORVEL_PORTAL_USER", "  Ana "}};
  auto first = RunProcess(KORVEL_EXE, args({"-token"}), env);
  EXPECT_NE(first.err.find("acceso al panel activado desde KORVEL_PORTAL_PASSWORD"), std::string::npos);
  auto state = RunProcess(KORVEL_EXE, {"acceso", "-datos", dir.path().string()});
  EXPECT_EQ(state.out, "Acceso con contraseña: ACTIVADO (usuario: \"ana\")\n");

  // An enabled login is never replaced by the environment.
  env["KORVEL_PORTAL_USER"] = "otro";
  auto second = RunProcess(KORVEL_EXE, args({"-token"}), env);
  EXPECT_EQ(second.err.find("acceso al panel activado"), std::string::npos);
  EXPECT_EQ(second.out, first.out);

  auto tooShort = TempDir();
  auto bad = RunProcess(KORVEL_EXE, {"-token", "-datos", tooShort.path().string()},
                        {{"KORVEL_PORTAL_PASSWORD", "corta"}});
  EXPECT_NE(bad.err.find("KORVEL_PORTAL_PASSWORD ignorada: la contraseña debe tener al menos 8 caracteres"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
