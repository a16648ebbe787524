// The Exec-line quoting must read back as the same path the way a desktop
// session reads it: the key file's string escapes, then the %-codes, then
// the quoting rule inside double quotes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "autostart/autostart_linux.h"

namespace {

std::string undoStringEscapes(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) std::abort();  // a dangling backslash
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        std::abort();  // not a valid string escape
    }
  }
  return out;
}

std::string undoFieldCodes(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      if (i + 1 == value.size() || value[i + 1] != '%') std::abort();  // a stray field code
      ++i;
    }
    out += value[i];
  }
  return out;
}

std::string undoQuoting(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') std::abort();
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '"' || c == '`' || c == '$') std::abort();  // must have been escaped
    if (c == '\\') {
      c = value[++i];
      if (c != '"' && c != '`' && c != '$' && c != '\\') std::abort();
    }
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;  // no path holds a NUL
  const std::string quoted = autostart::quoteDesktopExec(path);
  if (quoted.find('\n') != std::string::npos || quoted.find('\r') != std::string::npos)
    std::abort();  // would break the entry into lines
  if (undoQuoting(undoFieldCodes(undoStringEscapes(quoted))) != path) std::abort();
  return 0;
}
