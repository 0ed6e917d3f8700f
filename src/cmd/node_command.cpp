// Starting a node: options, start-up order, status line and shutdown.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <boost/json.hpp>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "node/node.hpp"
#include "portal/server.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace korvel::cmd {
namespace {

constexpr auto kStatusInterval = std::chrono::seconds(60);
constexpr auto kBrowserDelay = std::chrono::milliseconds(800);

// The flag set holds pointers into this object while parsing, so it must stay in place until Parse
// returns. seeds and remote are raw option values that deriveConfig turns into fields of cfg.
struct Options {
  node::Config cfg;
  std::string seeds;
  bool remote = false;
  bool open = true;
  bool version = false;
  bool token = false;
};

// Environment variables enter here only as defaults, so an option given on the command line wins
// over its variable.
void defineFlags(FlagSet& f, Options& o) {
  node::Config& c = o.cfg;
  f.String("datos", &c.DataDir, EnvOr("KORVEL_DATOS", node::DefaultDataDir()),
           "carpeta de datos (identidad, archivos, webs)");
  f.Int("puerto", &c.Port, 4001, "puerto P2P TCP/UDP (0 = aleatorio)");
  f.String("http", &c.HTTPAddr, EnvOr("KORVEL_HTTP", node::kDefaultHTTPAddr), "dirección del portal/API/pasarela");
  f.Bool("remoto", &o.remote, false,
         "escuchar el portal en todas las interfaces (móviles en la LAN; exige contraseña)");
  f.String("semillas", &o.seeds, EnvOr("KORVEL_SEMILLAS", ""), "multiaddrs de nodos semilla, separados por comas");
  f.Bool("semilla", &c.Seed, false, "actuar como nodo semilla: relé circuit-v2 + DHT servidor");
  f.Bool("cliente-dht", &c.DHTClient, false, "DHT en modo cliente (dispositivos con poca batería)");
  f.Bool("sin-mdns", &c.NoMDNS, false, "desactivar el descubrimiento en la red local");
  f.String("alias", &c.Alias, "", "nombre visible de este nodo");
  f.Bool("abrir", &o.open, true, "abrir el portal en el navegador al arrancar");
  f.Bool("movil", &c.Mobile, false, "modo móvil (lo usa la app Android)");
  f.String("ip", &c.ListenIP, "", "IP local para P2P (por defecto todas)");
  f.Bool("tras-nat", &c.ForceRelay, false, "estoy tras CG-NAT: usar relés de las semillas desde el principio");
  f.Bool("version", &o.version, false, "mostrar la versión");
  f.Bool("token", &o.token, false, "mostrar el token de la API local y salir");
}

// Applies the rules that derive the rest of the configuration from the options.
void deriveConfig(Options& o) {
  node::Config& c = o.cfg;
  if (o.remote && c.HTTPAddr.starts_with("127.0.0.1:")) c.HTTPAddr = "0.0.0.0:" + c.HTTPAddr.substr(10);
  c.Bootstrap = util::SplitTrimmed(o.seeds, ',');
  c.PublicHTTP = !(c.HTTPAddr.starts_with("127.0.0.1:") || c.HTTPAddr.starts_with("localhost:"));
}

std::string panelURL(const std::string& httpAddr) {
  auto colon = httpAddr.rfind(':');
  std::string port = colon == std::string::npos ? httpAddr : httpAddr.substr(colon + 1);
  return "http://127.0.0.1:" + port + "/";
}

// Opens the panel in the user's browser a moment after start; failures are
// of no consequence.
void openBrowserLater(std::string url) {
  // The thread is detached and outlives this call, so it owns its copy of the URL instead of
  // referring to the caller's string.
  std::thread([url = std::move(url)] {
    std::this_thread::sleep_for(kBrowserDelay);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // This thread has SIGINT and SIGTERM blocked, and a spawned process inherits the mask. The
    // empty set lets the browser be stopped by those signals as usual.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // The wait reaps the child so that it does not stay a zombie, and it holds up only this
    // detached thread.
    if (posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawnattr_destroy(&attr);
  }).detach();
}

// Matches the system's error text in any capitalisation. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which bytes of accented letters can be.
bool addressInUse(std::string message) {
  for (auto& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return message.find("address already in use") != std::string::npos;
}

// With the lock held by a running node, "-token" still answers from the file.
// A node that has just taken the directory's lock writes its token a moment
// later, so a missing token file is waited for briefly.
int printTokenOfRunningNode(const std::string& dataDir) {
  auto path = std::filesystem::path(dataDir) / node::kTokenFile;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto text = util::ReadFile(path);
  // The file has been read once before the loop, so a node that is already settled is answered
  // without delay. Otherwise it is tried every 50 ms for up to 10 seconds, and the last error is
  // the one logged.
  while (!text && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = util::ReadFile(path);
  }
  if (!text) {
    util::Log("no se pudo leer el token: {}", text.error().message);
    return 1;
  }
  std::printf("%s\n", std::string(util::TrimSpace(*text)).c_str());
  return 0;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), logging the status
// line every minute meanwhile.
void waitForSignal(const sigset_t& signals, node::Node& n) {
  // The signals must already be blocked when this runs; otherwise their default action would end
  // the process before sigtimedwait could collect them.
  auto next = std::chrono::steady_clock::now() + kStatusInterval;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      auto info = n.Info();
      util::Log("pares conectados: {} · tabla DHT: {} · nombres: {}", boost::json::serialize(info["peers"]),
                boost::json::serialize(info["dht"]), boost::json::serialize(info["names"]));
      // Advances from the planned time, not from now, so the time spent logging does not make the
      // interval drift.
      next += kStatusInterval;
      continue;
    }
    // tv_nsec must stay below one second, hence the split: 59500000000 ns become 59 s and
    // 500000000 ns. The check above has already ruled out a negative or zero remainder.
    timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    // A timeout or an interruption returns -1, which matches neither signal, so the loop goes
    // round and works out the remaining time again.
    int sig = ::sigtimedwait(&signals, nullptr, &timeout);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

}  // namespace

// Exit status: 0 for help, version, token or a normal stop, 2 for wrong options, 1 when something
// fails to start or the token cannot be read.
int RunNode(std::span<const std::string> args) {
  Options o;
  FlagSet flags("korvel");
  defineFlags(flags, o);
  auto outcome = flags.Parse(args);
  if (outcome.kind != FlagSet::Outcome::Ok) {
    if (outcome.kind == FlagSet::Outcome::Error) std::fprintf(stderr, "%s\n", outcome.error.c_str());
    std::fprintf(stderr, "Korvel %s — la red de las casas\n\nUso: korvel [opciones]\n\n%s", node::kVersion,
                 flags.Defaults().c_str());
    return outcome.kind == FlagSet::Outcome::Help ? 0 : 2;
  }
  // Answered before Node::New, so it works even while another node holds the data directory.
  if (o.version) {
    std::printf("Korvel %s %s\n", node::kVersion, node::BuildPlatform().c_str());
    return 0;
  }
  deriveConfig(o);

  // Blocked before any thread exists, so every thread inherits the mask and
  // only the main thread takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto built = node::Node::New(o.cfg);
  if (!built) {
    // A Conflict is taken to mean that a running node holds the data directory. Only then is the
    // token read from its file; with any other error the token request fails like a normal start.
    if (o.token && built.error().kind == ErrorKind::Conflict) return printTokenOfRunningNode(o.cfg.DataDir);
    util::Log("no se pudo crear el nodo: {}", built.error().message);
    return 1;
  }
  std::unique_ptr<node::Node> owned = std::move(*built);
  // The node has been created but not started, so asking for the token does not bring up the
  // network.
  if (o.token) {
    std::printf("%s\n", owned->Token().c_str());
    return 0;
  }
  auto started = owned->Start();
  // One retry only, and only for a fixed port that is taken: with 4001 busy the second node gets
  // port 0, which lets the system choose. Port 0 itself is not retried, nor is any other error.
  if (!started && o.cfg.Port != 0 && addressInUse(started.error().message)) {
    util::Log("el puerto {} está ocupado; probando uno aleatorio", o.cfg.Port);
    (void)owned->Close();
    owned.reset();  // frees the data directory for the fresh node
    o.cfg.Port = 0;
    auto again = node::Node::New(o.cfg);
    if (!again) {
      util::Log("no se pudo arrancar la red: {}", again.error().message);
      return 1;
    }
    owned = std::move(*again);
    started = owned->Start();
  }
  if (!started) {
    util::Log("no se pudo arrancar la red: {}", started.error().message);
    return 1;
  }
  // Bound only now, because the retry above may have replaced the node and an earlier reference
  // would dangle.
  node::Node& n = *owned;
  auto server = portal::NewServer(n, portal::EmbeddedUI());
  if (auto r = server->ListenAndServe(); !r) {
    util::Log("no se pudo abrir el portal en {}: {} (¿ya hay otro Korvel abierto?)", o.cfg.HTTPAddr,
              r.error().message);
    return 1;
  }
  if (o.cfg.PublicHTTP && !n.HasPassword())
    util::Log("AVISO: el portal escucha en la red local; define una contraseña en Ajustes para poder entrar desde "
              "otros dispositivos");
  // Phones and seed nodes do not get a browser window, even though the open option defaults to
  // true.
  if (o.open && !o.cfg.Mobile && !o.cfg.Seed) openBrowserLater(panelURL(o.cfg.HTTPAddr));

  waitForSignal(signals, n);
  util::Log("cerrando Korvel…");
  // The portal stops before the node closes, so that requests finishing within the grace period
  // still have an open node behind them.
  server->Shutdown(portal::kShutdownGrace);
  (void)n.Close();
  return 0;
}

}  // namespace korvel::cmd
