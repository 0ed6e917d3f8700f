#pragma once
// The owner's profile, kept in "perfil.json".
#include <boost/json/value.hpp>
#include <string>

namespace korvel::node {

inline constexpr const char* kProfileFile = "perfil.json";

struct Settings {
  std::string Alias;
  std::string PasswordHash;  // older PBKDF2 hash: only read, replaced on login
  std::string Salt;
  std::string PanelUser;
  std::string PanelHash;  // Argon2id, encoded
  std::string UITheme;    // "dark" or "light"

  bool LoginEnabled() const { return !PanelHash.empty() || !PasswordHash.empty(); }
  void ClearLogin() {
    PanelUser.clear();
    PanelHash.clear();
    PasswordHash.clear();
    Salt.clear();
  }
};

boost::json::value ToJSON(const Settings& s);
// Unknown keys are ignored; a member of the wrong type is left empty.
Settings SettingsFromJSON(const boost::json::value& v);

}  // namespace korvel::node
