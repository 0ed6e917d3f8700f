// The panel login as the node keeps it: user and password hash in the profile.
#include <boost/json.hpp>
#include <cstdlib>

#include "node/node.hpp"
#include "node/password.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::node {
namespace {

constexpr std::size_t kMaxUserBytes = 40;
constexpr std::size_t kMinPasswordChars = 8;

// Stored names and login attempts both pass through here, so " Ana " and "ana" are the same user.
std::string normalUser(std::string_view user) { return util::ToLowerASCII(util::TrimSpace(user)); }

}  // namespace

bool Node::LoginEnabled() const {
  std::lock_guard lock(settingsMu_);
  return settings_.LoginEnabled();
}

bool Node::HasPassword() const { return LoginEnabled(); }

std::string Node::PanelUser() const {
  std::lock_guard lock(settingsMu_);
  return settings_.PanelUser;
}

bool Node::CheckPassword(const std::string& password) { return CheckLogin(PanelUser(), password); }

bool Node::CheckLogin(const std::string& user, const std::string& password) {
  Settings s;
  {
    std::lock_guard lock(settingsMu_);
    // Works on a copy, so the slow hashing below does not hold up other users of the settings.
    s = settings_;
  }
  if (password.empty()) return false;
  // With no stored user name the password alone decides.
  bool userOK = s.PanelUser.empty() || ConstantTimeEqual(normalUser(user), util::ToLowerASCII(s.PanelUser));
  if (!s.PanelHash.empty()) {
    bool passwordOK = ArgonVerify(password, s.PanelHash);  // runs even for a wrong user
    return userOK && passwordOK;
  }
  if (s.PasswordHash.empty()) return false;
  bool passwordOK = ConstantTimeEqual(Pbkdf2Hex(password, s.Salt), s.PasswordHash);
  if (!userOK || !passwordOK) return false;

  // Upgrade the older hash once. A login changed meanwhile is never undone.
  auto fresh = ArgonHash(password);
  if (!fresh) return true;
  std::lock_guard lock(settingsMu_);
  // Two logins can both get here with the older hash. The first sets PanelHash, and the second
  // then fails this test and drops its own.
  if (settings_.PasswordHash == s.PasswordHash && settings_.Salt == s.Salt && settings_.PanelHash.empty()) {
    Settings before = settings_;
    settings_.PanelHash = *fresh;
    settings_.PasswordHash.clear();
    settings_.Salt.clear();
    // A failed save brings the older hash back in memory; the login still succeeds, and the next
    // one tries the upgrade again.
    if (!saveLocked()) settings_ = std::move(before);
  }
  return true;
}

Result<void> Node::SetLogin(const std::string& user, const std::string& password) {
  std::string name = normalUser(user);
  // The limit counts bytes, not letters: 21 two-byte letters make 42 bytes and are refused.
  if (name.size() > kMaxUserBytes || name.find_first_of(" \t\r\n:") != std::string::npos)
    return Fail("usuario no válido (sin espacios, máx. 40)");
  // Counted in code points: eight "ñ" are 16 bytes but exactly 8 characters, and pass.
  if (util::CountCodePoints(password) < kMinPasswordChars)
    return Fail(fmt::format("la contraseña debe tener al menos {} caracteres", kMinPasswordChars));
  auto hash = ArgonHash(password);  // slow: outside the lock
  if (!hash) return std::unexpected(hash.error());
  {
    std::lock_guard lock(settingsMu_);
    Settings before = settings_;
    settings_.PanelUser = name;
    settings_.PanelHash = *hash;
    settings_.PasswordHash.clear();
    settings_.Salt.clear();
    if (auto r = saveLocked(); !r) {
      settings_ = std::move(before);
      return r;
    }
  }
  // The new login is already saved by now, so a failed rotation is only logged and Token() keeps
  // its previous value.
  if (auto r = rotateToken(); !r) util::Log("no se pudo renovar el token de la API: {}", r.error().message);
  return {};
}

Result<void> Node::DisableLogin() {
  std::lock_guard lock(settingsMu_);
  Settings before = settings_;
  settings_.ClearLogin();
  if (auto r = saveLocked(); !r) {
    settings_ = std::move(before);
    return r;
  }
  return {};
}

void Node::applyEnvPortalPassword() {
  const char* password = std::getenv("KORVEL_PORTAL_PASSWORD");
  // A stored login wins over the environment. LoginEnabled and SetLogin take settingsMu_
  // themselves, so the caller must not hold it.
  if (password == nullptr || *password == '\0' || LoginEnabled()) return;
  const char* user = std::getenv("KORVEL_PORTAL_USER");
  auto r = SetLogin(user == nullptr ? "" : user, password);
  if (r) {
    util::Log("acceso al panel activado desde KORVEL_PORTAL_PASSWORD");
  } else {
    util::Log("KORVEL_PORTAL_PASSWORD ignorada: {}", r.error().message);
  }
}

Result<PanelAccess> PanelAccessFile(const std::filesystem::path& dataDir, bool remove) {
  auto path = dataDir / kProfileFile;
  auto text = util::ReadFile(path);
  if (!text) {
    // No profile means no login, also for a removal, which then creates no file.
    if (text.error().kind == ErrorKind::NotFound) return PanelAccess{};
    return std::unexpected(text.error());
  }
  auto value = util::ParseJSON(*text);
  // Broken JSON is an error and not an empty profile, so a removal never overwrites a file it
  // could not parse.
  if (!value) return Fail(fmt::format("{}: {}", path.string(), value.error()));
  if (!value->is_object()) return Fail(fmt::format("{}: no es un objeto JSON", path.string()));
  Settings s = SettingsFromJSON(*value);
  if (!remove) return PanelAccess{s.LoginEnabled(), s.PanelUser};
  s.ClearLogin();
  if (auto r = util::WriteFileAtomic(path, util::WriteIndented(ToJSON(s))); !r) return std::unexpected(r.error());
  return PanelAccess{};
}

}  // namespace korvel::node
