/*
 * Reads boolean switches into heap-allocated records. Bool registers a record and hands out a
 * pointer to its value; Parse finds the record by name and writes to it, so a switch must be
 * defined before Parse runs. Error lines and usage text are appended to the caller's string.
 */
#include "flags/flags.h"

#include <fmt/format.h>

#include <optional>

namespace flags {

namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Quotes a value for an error line so that blanks and control bytes show.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // A newline comes out as \x0a. Bytes from 0x80 up pass unchanged, so UTF-8 text stays
      // readable.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

const bool* FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  // Growing the vector moves only the owning pointers, so value addresses handed out earlier stay
  // valid.
  flags_.push_back(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), defaultValue}));
  return &flags_.back()->value;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& f : flags_) out += fmt::format("  -{}\n    \t{}\n", f->name, f->usage);
  return out;
}

Outcome FlagSet::Parse(std::span<const std::string_view> args, std::string& diagnostics) {
  auto fail = [&](const std::string& line) {
    diagnostics += line + "\n" + Usage();
    return Outcome::Error;
  };
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // not a switch: stop
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the switches
      name.remove_prefix(1);
    }
    // "---version" still begins with a dash after two are removed, and "-=x" has no name before
    // its value.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));

    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a program can define its own "h" or "help".
      if (name == "h" || name == "help") {
        diagnostics += Usage();
        return Outcome::Help;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      flag->value = true;
      continue;
    }
    auto parsed = parseBool(*value);
    if (!parsed)
      return fail(
          fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
    // A later switch overrides an earlier one. Values set before a failing argument are not rolled
    // back.
    flag->value = *parsed;
  }
  return Outcome::Parsed;
}

}  // namespace flags
