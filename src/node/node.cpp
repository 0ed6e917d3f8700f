/*
 * Builds, runs and tears down a node around one data directory. New locks the directory, reads or
 * makes the identity and the token, loads the profile and then opens the services; Start comes
 * after it. Background coroutines go through goLoop, which registers each on a strand of its own;
 * Close cancels them, waits for the last one to end and then closes the network. settingsMu_
 * guards the profile, and the setters save it to disk before letting go, restoring the old values
 * when that fails. tokenMu_, loopsMu_ and netMu_ do the same guarding for the token, the loops and
 * the network handles.
 */
#include "node/node.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "cas/files.hpp"
#include "ai/manager.hpp"
#include "mail/service.hpp"
#include "chat/service.hpp"
#include "cas/store.hpp"
#include "names/service.hpp"
#include "sites/gateway.hpp"
#include "sites/service.hpp"
#include "p2p/discovery/mdns.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::node {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

constexpr std::size_t kMinTokenChars = 32;
// 24 bytes written as hex are 48 characters, so a fresh token passes kMinTokenChars when it is
// read back.
constexpr std::size_t kTokenBytes = 24;
constexpr std::size_t kMaxAliasBytes = 40;
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;
constexpr unsigned kMinIOThreads = 2;
// A handler holds an I/O thread for milliseconds; a minute of silence is a
// node stuck for good, even on a loaded machine.
constexpr auto kStallLimit = std::chrono::seconds(60);

std::unexpected<Error> withPrefix(const char* prefix, const Error& e) {
  return Fail(prefix + e.message, e.kind);
}

// One node per data directory: the lock lives as long as the Node.
Result<int> lockDataDir(const fs::path& dir) {
  fs::path path = dir / kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, util::kFileMode);
  if (fd < 0) return Fail(fmt::format("{}: {}", path.string(), std::strerror(errno)), ErrorKind::Internal);
  // The kernel drops this lock when the descriptor closes, even after a crash, so a leftover lock
  // file does not block the next start. LOCK_NB makes a second node fail at once and not wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(fmt::format("la carpeta de datos {} ya la usa otro Korvel en marcha", dir.string()),
                ErrorKind::Conflict);
  }
  return fd;
}

// Reads the identity key, or makes one when (and only when) the file does not
// exist. Any other failure keeps the file untouched: losing the key would lose
// the peer ID and everything bound to it.
Result<p2p::crypto::PrivateKey> loadOrCreateIdentity(const fs::path& path) {
  // The second round is for a lost race: no file on the first read, Conflict on creation, then the
  // other's key is read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto data = util::ReadFile(path, kMaxKeyFileBytes);
    if (data) {
      auto key = p2p::crypto::PrivateKey::Unmarshal(
          p2p::ByteView(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
      if (!key) return Fail(fmt::format("{}: {}", path.string(), key.error().message), ErrorKind::Internal);
      return std::move(*key);
    }
    if (data.error().kind != ErrorKind::NotFound) return std::unexpected(data.error());
    auto key = p2p::crypto::PrivateKey::GenerateEd25519();
    p2p::Bytes encoded = key.Marshal();
    auto created = util::CreateFileExclusive(
        path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    if (created) return key;
    // Someone else created it meanwhile: read theirs.
    if (created.error().kind != ErrorKind::Conflict) return std::unexpected(created.error());
  }
  return Fail(fmt::format("{}: no se pudo leer ni crear", path.string()), ErrorKind::Internal);
}

Result<std::string> writeFreshToken(const fs::path& path) {
  auto token = util::RandHex(kTokenBytes);
  if (!token) return token;
  if (auto r = util::WriteFileAtomic(path, *token); !r) return std::unexpected(r.error());
  return token;
}

Result<std::string> loadOrCreateToken(const fs::path& path) {
  // Unlike the identity, a token can be replaced: a failed read or a text under 32 characters
  // leads to a new one. Trimming lets a file that ends in a newline still match.
  auto data = util::ReadFile(path, kMaxTokenFileBytes);
  if (data) {
    std::string_view trimmed = util::TrimSpace(*data);
    if (trimmed.size() >= kMinTokenChars) return std::string(trimmed);
  }
  return writeFreshToken(path);
}

std::string hostName() {
  // The last byte stays zero, because gethostname need not terminate a name it had to cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// What goLoop and Close share about one coroutine. The completion handler and the posted
// cancellation each hold it by shared_ptr, so the signal outlives whichever comes last.
struct Node::Loop {
  explicit Loop(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

// Where ClamAV is and which daemon or database it uses, for owners with
// their own setup (and for tests with a private one).
mail::Options mailOptions() {
  mail::Options o;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  o.clam.clamdConfig = env("KORVEL_CLAMD_CONF");
  o.clam.database = env("KORVEL_CLAMAV_DB");
  if (auto path = env("KORVEL_CLAMAV_PATH"); !path.empty()) o.clam.path = util::SplitTrimmed(path, ':');
  return o;
}

Result<std::unique_ptr<Node>> Node::New(Config cfg) {
  fs::path dir = cfg.DataDir.empty() ? fs::path(DefaultDataDir()) : fs::path(cfg.DataDir);
  if (auto r = util::MakeDirs(dir); !r) return std::unexpected(r.error());
  // Taken before the key and the token are touched, so two nodes never create or replace them in
  // the same directory at once.
  auto lockFd = lockDataDir(dir);
  if (!lockFd) return std::unexpected(lockFd.error());
  auto priv = loadOrCreateIdentity(dir / kIdentityFile);
  if (!priv) {
    ::close(*lockFd);
    return withPrefix("identidad: ", priv.error());
  }
  if (cfg.HTTPAddr.empty()) cfg.HTTPAddr = kDefaultHTTPAddr;
  // From here the Node owns the descriptor: an early return below destroys n, and its destructor
  // releases the lock.
  std::unique_ptr<Node> n(new Node(std::move(cfg), dir, std::move(*priv), *lockFd));

  auto token = loadOrCreateToken(dir / kTokenFile);
  if (!token) return std::unexpected(token.error());
  n->token_ = std::move(*token);

  // May replace the token just read, since a password from the environment goes through SetLogin,
  // which rotates it.
  n->loadProfile(n->cfg_);

  auto content = cas::Store::Open(dir / cas::kStoreDir);
  if (!content) return std::unexpected(content.error());
  n->content_ = std::move(*content);
  // The order below is fixed by what each service is given: sites needs names and sharing, the
  // gateway needs all three, and mail needs names and the AI manager.
  auto names = names::Service::Open(*n, dir);
  if (!names) return std::unexpected(names.error());
  n->names_ = std::move(*names);
  n->sharing_ = cas::Files::Open(*n, *n->content_, dir);
  n->sites_ = sites::Service::Open(*n, *n->names_, *n->sharing_, dir, n->cfg_.Seed);
  n->gateway_ = std::make_unique<sites::Gateway>(*n, *n->names_, *n->sharing_, *n->sites_);
  n->chat_ = chat::Service::Open(*n, dir);
  auto identity = n->priv_.Marshal();
  auto ai = ai::Manager::New(dir / kAIDir, identity);
  if (!ai) return std::unexpected(ai.error());
  n->ai_ = std::move(*ai);
  n->mail_ = std::make_unique<mail::Service>(*n, *n->names_, n->ai_.get(), dir, mailOptions());
  return n;
}

// id_ is computed from the member priv_, as the parameter has been moved from by then; priv_ must
// therefore stay declared before id_. hardware_concurrency may return 0, and the minimum then
// gives two threads.
Node::Node(Config cfg, fs::path dataDir, p2p::crypto::PrivateKey priv, int lockFd)
    : cfg_(std::move(cfg)),
      dataDir_(std::move(dataDir)),
      priv_(std::move(priv)),
      id_(p2p::PeerId::FromPublicKey(priv_.Public())),
      lockFd_(lockFd),
      start_(std::chrono::steady_clock::now()),
      work_(asio::make_work_guard(ioc_)),
      blocking_(std::max(kMinIOThreads, std::thread::hardware_concurrency())),
      events_(ioc_.get_executor()) {
  unsigned count = std::max(kMinIOThreads, std::thread::hardware_concurrency());
  // work_ already exists here; without that guard run() would return at once on an empty context
  // and the threads would end.
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { ioc_.run(); });
  watchdog_ = std::make_unique<Watchdog>(ioc_, kStallLimit);
}

// Close comes first because the loops it waits for need running I/O threads to finish. The
// directory lock goes last, once the threads have been joined, so none of their tasks is still
// writing when another node can take it.
Node::~Node() {
  (void)Close();
  watchdog_->Stop();  // the loop stops on purpose below
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Node::loadProfile(const Config& cfg) {
  {
    std::lock_guard lock(settingsMu_);
    // With no readable profile the settings keep their defaults.
    if (auto v = util::LoadStateFile(dataDir_ / kProfileFile)) settings_ = SettingsFromJSON(*v);
  }
  // Sits between two locked sections because it takes settingsMu_ itself; calling it under the
  // lock would deadlock.
  applyEnvPortalPassword();
  std::lock_guard lock(settingsMu_);
  // A stored alias always wins over the option.
  if (settings_.Alias.empty() && !cfg.Alias.empty()) {
    // Saved as well, so a later start with a different option still finds this alias stored.
    settings_.Alias = cfg.Alias;
    (void)saveLocked();
  }
  if (settings_.Alias.empty()) {
    settings_.Alias = hostName();
    (void)saveLocked();
  }
}

// The caller must hold settingsMu_ and keep a copy of the old settings if it wants to undo a
// failed save.
Result<void> Node::saveLocked() { return util::SaveStateFile(dataDir_ / kProfileFile, ToJSON(settings_)); }

p2p::PeerId Node::ID() const { return id_; }

std::string Node::Token() const {
  std::lock_guard lock(tokenMu_);
  return token_;
}

Result<void> Node::rotateToken() {
  // The file is written before memory changes, so a failed write leaves Token() as it was. The
  // lock covers only the swap, not the disk.
  auto token = writeFreshToken(dataDir_ / kTokenFile);
  if (!token) return std::unexpected(token.error());
  std::lock_guard lock(tokenMu_);
  token_ = std::move(*token);
  return {};
}

std::string Node::Alias() const {
  std::lock_guard lock(settingsMu_);
  return settings_.Alias;
}

Result<void> Node::SetProfile(const std::string& alias, const std::string& password) {
  {
    std::lock_guard lock(settingsMu_);
    Settings before = settings_;
    // A long alias is cut to 40 bytes and not refused; an empty one keeps the stored alias.
    if (!alias.empty()) settings_.Alias = std::string(util::CutUTF8(alias, kMaxAliasBytes));
    if (auto r = saveLocked(); !r) {
      settings_ = std::move(before);
      return r;
    }
  }
  publishPresence();
  // The alias is already saved and announced here, so an error from SetLogin concerns the password
  // alone.
  if (!password.empty()) return SetLogin(PanelUser(), password);
  return {};
}

std::string Node::UITheme() const {
  std::lock_guard lock(settingsMu_);
  return settings_.UITheme == "dark" ? "dark" : "light";
}

Result<std::string> Node::SetUITheme(const std::string& value) {
  // Whatever is not "dark" becomes "light", and the caller gets back the value really stored:
  // "blue" returns "light".
  std::string theme = value == "dark" ? "dark" : "light";
  std::lock_guard lock(settingsMu_);
  std::string before = settings_.UITheme;
  settings_.UITheme = theme;
  if (auto r = saveLocked(); !r) {
    settings_.UITheme = before;
    return std::unexpected(r.error());
  }
  return theme;
}

void Node::goLoop(std::function<asio::awaitable<void>()> loop) {
  auto entry = std::make_shared<Loop>(ioc_);
  std::lock_guard lock(loopsMu_);
  if (closing_) return;
  // Registered before it is spawned, so loopFinished has an entry to erase however soon the loop
  // ends.
  loops_.push_back(entry);
  // Posted while the lock is held: the loop never starts under it, and its
  // start stays ahead of any cancellation Close posts to the same strand.
  p2p::net::Spawn(entry->strand, std::move(loop),
                  asio::bind_cancellation_slot(entry->signal.slot(), [this, entry](const std::exception_ptr&) {
                    loopFinished(entry);
                  }));
}

void Node::loopFinished(const std::shared_ptr<Loop>& loop) {
  std::lock_guard lock(loopsMu_);
  std::erase(loops_, loop);
  if (loops_.empty()) loopsDone_.notify_all();
}

bool Node::Stopping() const {
  std::lock_guard lock(loopsMu_);
  return closing_;
}

// Must not be called from inside a loop: it waits for loops_ to empty, and the caller's own entry
// would never leave.
Result<void> Node::Close() {
  // A proof-of-work search or a gossip wait must not hold the loops up.
  if (names_) names_->Close();
  {
    std::unique_lock lock(loopsMu_);
    // The destructor calls Close again after an explicit one; the second call ends here.
    if (closed_) return {};
    // goLoop checks this under the same lock, so no loop can join once the cancellations are
    // posted.
    closing_ = true;
    // A signal may only be emitted on its loop's own strand.
    for (const auto& loop : loops_)
      asio::post(loop->strand, [loop] { loop->signal.emit(asio::cancellation_type::terminal); });
    // The wait releases loopsMu_, which loopFinished needs to erase its entry.
    loopsDone_.wait(lock, [this] { return loops_.empty(); });
    closed_ = true;
  }
  // Runs with loopsMu_ free, since a callback fired during the closing may still enter goLoop,
  // which takes that mutex.
  closeNetwork();
  events_.CloseAll();
  return {};
}

// Runs after every loop has ended, so nothing touches what closes here.
void Node::closeNetwork() {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::kad::Dht> dht;
  std::shared_ptr<p2p::gossipsub::GossipSub> ps;
  std::shared_ptr<p2p::discovery::MdnsService> mdns;
  std::vector<std::function<void()>> closers;
  {
    // Takes the handles out under the lock and closes them without it, because Host(), DHT() and
    // PS() lock netMu_ too.
    std::lock_guard lock(netMu_);
    host = host_;
    dht = dht_;
    ps = ps_;
    mdns = mdns_;
    closers = std::move(closers_);
  }
  // Null when the network was never started, and then there is nothing to close.
  if (!host) return;
  // Comes first, so the disconnections caused below are not reported as peer changes.
  host->StopNotify(notifyId_);
  if (mdns) mdns->Close();
  if (presenceSub_) presenceSub_->Cancel();
  // Last started, first closed: the automatic relay, for one, ends before the relay client it was
  // given.
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)();
  if (ps) ps->Close();
  if (dht) dht->Close();
  host->Close();
}

// Each value is read under its own lock, so the reply is not one consistent snapshot. Before Start
// there is no host or DHT: addrs is empty, and dht and peers are 0.
boost::json::object Node::Info() const {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  auto host = Host();
  auto dht = DHT();
  // Keys in sorted order, as the status reply has always listed them.
  boost::json::object info;
  boost::json::array addrs;
  if (host)
    for (const auto& a : host->Addrs()) addrs.emplace_back(a.ToString() + "/p2p/" + id_.ToBase58());
  info["addrs"] = std::move(addrs);
  info["alias"] = Alias();
  info["dht"] = dht ? dht->RoutingTableSize() : 0;
  info["http"] = cfg_.HTTPAddr;
  info["mobile"] = cfg_.Mobile;
  info["names"] = names_->store().Size();
  info["os"] = BuildPlatform();
  info["peer_id"] = id_.ToBase58();
  info["peers"] = ConnectedCount();
  info["reachability"] = relay_.Reach();
  boost::json::array relayAddrs;
  for (auto& a : RelayAddrs()) relayAddrs.emplace_back(std::move(a));
  info["relay_addrs"] = std::move(relayAddrs);
  info["seed"] = cfg_.Seed;
  info["uptime_s"] = uptime.count();
  info["version"] = kVersion;
  return info;
}

}  // namespace korvel::node
