// The executable driven as a user drives it: exact output and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using testing::RunProcess;
using testing::TempDir;

// Starts the built program as a child process and compares its standard output, standard error and
// exit code with fixed text. CliTest gives each test its own temporary home, and run() points the
// child at it, so default paths can be predicted and no real data directory is touched. Tests that
// need an existing profile write it with writeProfile() before the run. Exit code 0 means success
// or requested help, 2 a bad command line, and 1 a failure while working.
const std::string kUsageHead = "Korvel 0.1.0 — la red de las casas\n\nUso: korvel [opciones]\n\n";

// The home path is spliced in because the help shows the default data directory, which follows
// HOME. Options appear in alphabetical order, and a switch that takes no value has no type word
// after its name.
std::string expectedOptions(const std::string& home) {
  return "  -abrir\n    \tabrir el portal en el navegador al arrancar (default true)\n"
         "  -alias string\n    \tnombre visible de este nodo\n"
         "  -cliente-dht\n    \tDHT en modo cliente (dispositivos con poca batería)\n"
         "  -datos string\n    \tcarpeta de datos (identidad, archivos, webs) (default \"" +
         home +
         "/.config/Korvel\")\n"
         "  -http string\n    \tdirección del portal/API/pasarela (default \"127.0.0.1:7777\")\n"
         "  -ip string\n    \tIP local para P2P (por defecto todas)\n"
         "  -movil\n    \tmodo móvil (lo usa la app Android)\n"
         "  -puerto int\n    \tpuerto P2P TCP/UDP (0 = aleatorio) (default 4001)\n"
         "  -remoto\n    \tescuchar el portal en todas las interfaces (móviles en la LAN; exige contraseña)\n"
         "  -semilla\n    \tactuar como nodo semilla: relé circuit-v2 + DHT servidor\n"
         "  -semillas string\n    \tmultiaddrs de nodos semilla, separados por comas\n"
         "  -sin-mdns\n    \tdesactivar el descubrimiento en la red local\n"
         "  -token\n    \tmostrar el token de la API local y salir\n"
         "  -tras-nat\n    \testoy tras CG-NAT: usar relés de las semillas desde el principio\n"
         "  -version\n    \tmostrar la versión\n";
}

class CliTest : public ::testing::Test {
 protected:
  testing::ProcessResult run(const std::vector<std::string>& args) {
    // HOME leads into the temporary directory, so the default data directory is
    // HOME/.config/Korvel there and not in the home of whoever runs the tests.
    return RunProcess(KORVEL_EXE, args, {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", ""}});
  }
  // Only names the path. The directory is not created here, so tests can check whether the program
  // creates it.
  std::string dataDir() const { return (home.path() / "datos").string(); }
  bool defaultDirExists() const { return std::filesystem::exists(home.path() / ".config"); }
  void writeProfile(const std::string& json) {
    // An ofstream does not create missing directories, so this must come first.
    std::filesystem::create_directories(dataDir());
    // The stream is a temporary that closes at the end of the statement, so the profile is
    // complete before the program starts.
    std::ofstream(std::filesystem::path(dataDir()) / "perfil.json") << json;
  }

  TempDir home;
};

struct Case {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string errPrefix;  // standard error must begin with this
};

TEST_F(CliTest, CommandLinesAnswerExactly) {
  const std::string usage = kUsageHead + expectedOptions(home.path().string());
  // One and two dashes are equivalent, and a value may follow as the next argument or after an
  // equals sign. Requested help goes to standard error with code 0, while a bad option gives code
  // 2 with its reason ahead of the usage text.
  const std::vector<Case> cases = {
      {{"-capacidades"}, 0, "proxy acceso login-panel\n", ""},
      {{"--capacidades"}, 0, "proxy acceso login-panel\n", ""},
      {{"-version"}, 0, "Korvel 0.1.0 linux/amd64\n", ""},
      {{"--version=true", "-puerto", "9"}, 0, "Korvel 0.1.0 linux/amd64\n", ""},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-nada"}, 2, "", "flag provided but not defined: -nada\n" + usage},
      {{"-puerto", "abc"}, 2, "", "invalid value \"abc\" for flag -puerto: parse error\n" + kUsageHead},
      {{"-puerto=99999999999"}, 2, "", "invalid value \"99999999999\" for flag -puerto: value out of range\n"},
      {{"-datos"}, 2, "", "flag needs an argument: -datos\n" + kUsageHead},
      {{"-abrir=quizá"}, 2, "", "invalid boolean value \"quizá\" for -abrir: parse error\n"},
      {{"---x"}, 2, "", "bad flag syntax: ---x\n"},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    // Names the arguments in a failure message, since all the rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    // An empty prefix is stricter than it looks: standard error must then be empty, not merely
    // begin with nothing.
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix);
    }
  }
  // None of these touch a data directory.
  EXPECT_FALSE(defaultDirExists());
}

TEST_F(CliTest, TokenCreatesPrivateDataDirectoryAndStaysStable) {
  auto first = run({"-token", "-datos", dataDir()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(first.out.size(), 49u);
  // 49 characters with the first non-hex one at index 48: the token is 48 lower-case hex digits
  // followed by a single closing character.
  EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 48u);

  auto mode = [](const std::filesystem::path& p) {
    // Zeroed so that a failed stat on a missing file yields mode 0, which matches none of the
    // expected values.
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  std::filesystem::path dir = dataDir();
  // The directory and the files in it are for the owner alone, with no bits for group or others.
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "identidad.key"), 0600u);
  EXPECT_EQ(mode(dir / "api.token"), 0600u);
  EXPECT_EQ(mode(dir / "perfil.json"), 0600u);

  auto second = run({"--token=true", "--datos=" + dataDir()});
  // The second run must read the stored token back, not make a new one.
  EXPECT_EQ(second.out, first.out);
}

TEST_F(CliTest, TokenUsesDefaultDataDirectoryAndEnvironment) {
  auto r = run({"-token"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".config" / "Korvel" / "api.token"));

  // Without -datos, KORVEL_DATOS takes the place of the default under HOME.
  auto viaEnv = RunProcess(KORVEL_EXE, {"-token"}, {{"HOME", home.path().string()}, {"KORVEL_DATOS", dataDir()}});
  ASSERT_EQ(viaEnv.exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataDir()) / "api.token"));
}

TEST_F(CliTest, AccessCommand) {
  const std::string accessUsage =
      "Uso: korvel acceso estado|quitar [-datos CARPETA]\n  quitar: elimina usuario y contraseña del panel (para "
      "quien la olvidó; requiere acceso a la carpeta de datos)\n";
  // No profile yet: no login, and nothing is created.
  auto r = run({"acceso", "-datos", dataDir()});
  // With no subcommand, acceso reports the state, just as estado does.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Acceso con contraseña: desactivado\n");
  EXPECT_FALSE(std::filesystem::exists(dataDir()));

  // The JSON escapes decode to the user name ana "la". The report below prints it in quotes and
  // escapes the inner ones again.
  writeProfile(R"({"alias":"casa","panel_user":"ana \"la\"","panel_hash":"$argon2id$x","ui_theme":"dark"})");
  r = run({"acceso", "estado", "-datos", dataDir()});
  EXPECT_EQ(r.out, "Acceso con contraseña: ACTIVADO (usuario: \"ana \\\"la\\\"\")\n");

  r = run({"acceso", "otro", "-datos", dataDir()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, accessUsage);

  r = run({"acceso", "quitar", "--datos=" + dataDir()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "✔ Acceso con contraseña desactivado. Reinicia Korvel y entra por http://127.0.0.1:7777/\n");
  std::ifstream in(std::filesystem::path(dataDir()) / "perfil.json");
  std::string profile((std::istreambuf_iterator<char>(in)), {});
  // Only panel_user and panel_hash are removed. The other settings stay, in a file indented by one
  // space and without a final newline.
  EXPECT_EQ(profile, "{\n \"alias\": \"casa\",\n \"ui_theme\": \"dark\"\n}");

  // The environment variable works for this subcommand too, and the new state is read from the
  // rewritten file.
  r = RunProcess(KORVEL_EXE, {"acceso"}, {{"KORVEL_DATOS", dataDir()}});
  EXPECT_EQ(r.out, "Acceso con contraseña: desactivado\n");
}

TEST_F(CliTest, AccessCommandErrors) {
  writeProfile("{no es json");
  auto r = run({"acceso", "-datos", dataDir()});
  // An unreadable profile is a failure of the work, code 1, unlike the code 2 of a wrong command
  // line.
  EXPECT_EQ(r.exitCode, 1);
  // Only the seven characters of the prefix are compared, which leaves the wording of the parse
  // error free.
  EXPECT_EQ(r.err.substr(0, 7), "error: ");

  r = run({"acceso", "estado", "-x"});
  EXPECT_EQ(r.exitCode, 2);
  // The subcommand has its own option list, with -datos alone, and not the program's full usage
  // text.
  EXPECT_EQ(r.err, "flag provided but not defined: -x\nUsage of acceso:\n  -datos string\n    \tcarpeta de datos "
                   "(default \"" + home.path().string() + "/.config/Korvel\")\n");
}

}  // namespace
}  // namespace korvel
