/*
 * Converts the owner's profile to and from JSON, with one table of keys and member pointers
 * driving both directions so that they cannot drift apart.
 */
#include "node/settings.hpp"

#include <boost/json.hpp>

namespace korvel::node {
namespace {

// Member pointer and key for every field but the always-written alias.
struct OptionalField {
  const char* key;
  std::string Settings::*field;
};
// A new optional string needs just a row here to be both saved and loaded.
constexpr OptionalField kOptionalFields[] = {
    {"password_hash", &Settings::PasswordHash}, {"salt", &Settings::Salt},
    {"panel_user", &Settings::PanelUser},       {"panel_hash", &Settings::PanelHash},
    {"ui_theme", &Settings::UITheme},
};

std::string stringAt(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

boost::json::value ToJSON(const Settings& s) {
  boost::json::object o;
  o["alias"] = s.Alias;
  // Empty fields are left out; stringAt reads a missing key as empty, so nothing is lost.
  for (const auto& f : kOptionalFields)
    if (!(s.*f.field).empty()) o[f.key] = s.*f.field;
  return o;
}

Settings SettingsFromJSON(const boost::json::value& v) {
  Settings s;
  const auto* o = v.if_object();
  if (o == nullptr) return s;
  s.Alias = stringAt(*o, "alias");
  for (const auto& f : kOptionalFields) s.*f.field = stringAt(*o, f.key);
  return s;
}

}  // namespace korvel::node
