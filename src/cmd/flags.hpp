#pragma once
// Command-line options in the usual Unix-and-Go style: one or two leading
// dashes, the value after "=" or as the next argument, flags standing alone
// (true) or with "=true"/"=false". Parsing stops at the first non-option
// argument or after "--".
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::cmd {

// An environment variable's value when it is set and not empty, else fallback:
// how option defaults read the environment.
std::string EnvOr(const char* name, std::string fallback);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Int(const std::string& name, int* target, int def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);

  struct Outcome {
    enum Kind { Ok, Help, Error } kind = Ok;
    std::string error;               // for Error: the message shown before the usage
    std::vector<std::string> rest;   // arguments after the options
  };
  Outcome Parse(std::span<const std::string> args);

  // The option list: names sorted, each with its type, help text and default.
  std::string Defaults() const;
  const std::string& Name() const { return name_; }

 private:
  enum class Type { String, Int, Bool };
  struct Flag {
    Type type;
    std::string usage;
    std::string defText;  // default as text
    std::string* str = nullptr;
    int* num = nullptr;
    bool* flag = nullptr;
  };
  std::optional<std::string> set(Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the help lists them
};

}  // namespace korvel::cmd
