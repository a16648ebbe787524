// The command-line switch parser, with the usual switch syntax:
// "-name" or "--name" sets a boolean switch, "-name=true|false" gives the
// value, "--" ends the switches, and parsing stops at the first argument
// that is not a switch. "-h" and "-help" ask for the usage text.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class Outcome {
  Parsed,  // switches read; the rest of the arguments are ignored
  Help,    // usage printed; the program ends with status 0
  Error,   // error line and usage printed; the program ends with status 2
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a boolean switch. The returned pointer stays valid for the life
  // of the set and holds the parsed value.
  const bool* Bool(std::string name, bool defaultValue, std::string usage);

  // Parses the arguments that follow the program name. What the user must
  // see (error line, usage) is appended to diagnostics.
  Outcome Parse(std::span<const std::string_view> args, std::string& diagnostics);

  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool value;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace flags
