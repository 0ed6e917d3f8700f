/*
 * A small command-line parser in which options are registered with a target variable and a
 * default, then filled in by Parse. Registration writes the default at once, so an option that is
 * not given needs no further step. Parse matches each argument to its registered flag and converts
 * the text through set, which picks the conversion by type. Failures travel as text in the
 * outcome, and printing them is left to the caller.
 */
#include "cmd/flags.hpp"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "util/strings.hpp"

namespace korvel::cmd {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Decimal, or 0x / 0o / 0b / leading-0 octal, with an optional sign and "_"
// between digits.
std::optional<std::string> parseInt(std::string_view s, int& out) {
  // Takes the sign and the base prefix off first, then converts the bare digits: "0x1F" gives 31,
  // "017" is octal and gives 15, "-1_000" gives -1000. `out` is written only on success.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has no prefix to remove and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowercases a letter, so 0X, 0O and 0B work too; digits already have that
    // bit and do not change.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a single "_" inside the number is dropped. One at either end, or the second of a pair,
    // stays in the digits and makes the conversion fail.
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits.push_back(s[i]);
  }
  if (digits.empty() && base == 8) digits.push_back('0');
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Checked before the range: from_chars consumes all the digits of a number that is too large, so
  // "99999999999999999999" passes here and is reported as out of range, not as a parse error.
  if (digits.empty() || end != digits.data() + digits.size()) return "parse error";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc{}) return "parse error";
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return "value out of range";
  out = static_cast<int>(value);
  return std::nullopt;
}

}  // namespace

// A variable that is set but empty counts as not set.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The flag keeps the pointer, so the target must outlive Parse. The default is also kept as text
// for Defaults.
void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Type::String, std::move(usage), std::move(def), target, nullptr, nullptr};
}

void FlagSet::Int(const std::string& name, int* target, int def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Type::Int, std::move(usage), std::to_string(def), nullptr, target, nullptr};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Type::Bool, std::move(usage), def ? "true" : "false", nullptr, nullptr, target};
}

// Returns nothing on success and the reason on failure, in which case the target keeps its earlier
// value. Only the pointer that matches the type is set.
std::optional<std::string> FlagSet::set(Flag& f, const std::string& value) {
  switch (f.type) {
    case Type::String:
      *f.str = value;
      return std::nullopt;
    case Type::Int:
      return parseInt(value, *f.num);
    case Type::Bool: {
      auto b = parseBool(value);
      if (!b) return "parse error";
      *f.flag = *b;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Stops at the first argument that is not an option, a lone "-" included, and returns it with all
// that follow. Targets are written as the options are read: the last of a repeated option wins,
// and those before an error keep their new values.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  auto error = [](std::string message) { return Outcome{Outcome::Error, std::move(message), {}}; };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only if no flag was registered under that name, so a program can define its own
      // -h.
      if (name == "help" || name == "h") return Outcome{Outcome::Help, {}, {}};
      return error("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean takes a value only after "=": in "-v false" the flag becomes true and "false" ends
    // the options. Reading *value in the message is valid because the implied "true" always
    // parses, so a failure means a value was given.
    if (f.type == Type::Bool) {
      if (auto err = set(f, value.value_or("true")))
        return error(fmt::format("invalid boolean value {} for -{}: {}", util::Quote(*value), name, *err));
      continue;
    }
    if (!value) {
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (auto err = set(f, *value))
      return error(fmt::format("invalid value {} for flag -{}: {}", util::Quote(*value), name, *err));
  }
  return Outcome{Outcome::Ok, {}, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.type == Type::String) line += " string";
    if (f.type == Type::Int) line += " int";
    // One-letter flags without a value keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // The replacement is six characters long; moving past it keeps its own line break from being
    // found again.
    for (std::size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6)
      usage.replace(pos, 1, "\n    \t");
    line += usage;
    // A default that is empty, 0 or false is not printed.
    bool zero = f.defText.empty() || (f.type == Type::Int && f.defText == "0") ||
                (f.type == Type::Bool && f.defText == "false");
    if (!zero) line += f.type == Type::String ? fmt::format(" (default {})", util::Quote(f.defText))
                                                : fmt::format(" (default {})", f.defText);
    out += line + "\n";
  }
  return out;
}

}  // namespace korvel::cmd
