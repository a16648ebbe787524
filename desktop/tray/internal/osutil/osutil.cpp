/*
 * Reads environment values, tidies paths as text, creates directories and finds files beside the
 * running program. Getenv folds an unset variable into "", and the directory helpers build on it,
 * so a caller tests just for empty. Join passes what it glued together to Clean, which works on
 * the text alone and does not ask the disk. MkdirAll and InBuildTree do ask the kernel, and their
 * stat calls follow links.
 */
#include "osutil/osutil.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace osutil {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string XDGDir(const char* name) {
  std::string dir = Getenv(name);
  return dir.starts_with('/') ? dir : std::string();
}

std::string HomeDir() { return Getenv("HOME"); }

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // After the last element start becomes size() + 1, which ends the loop; start == size() still
  // gets a pass with an empty part.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not cancelled by the next one: "../.." stays two elements, while
      // "/a/b/../c" drops b and gives "/a/c". In a rooted path with nothing left to drop, ".."
      // vanishes, so "/../a" is "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : Clean(joined);
}

errors::Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errors::Error::System("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this directory.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    // The recursion ends at an ancestor that exists, at "/x" (slash at 0) or at a relative name
    // without a slash. For "a/" it makes "a" first, and the mkdir below then meets EEXIST, which
    // is accepted for a directory.
    std::string parent = path.substr(0, slash);
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return errors::Error::System("mkdir", path, err);
  }
  return std::nullopt;
}

std::string InBuildTree(std::string_view buildDir, std::string_view name, FileKind kind) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the length comes from n.
  const std::string exe(self, static_cast<size_t>(n));
  const std::string dir = exe.substr(0, exe.rfind('/'));
  // The build directory as the kernel names the running program's.
  char* real = ::realpath(std::string(buildDir).c_str(), nullptr);
  // realpath has resolved links in buildDir, and /proc/self/exe is resolved too, so a link to the
  // build directory still compares equal.
  const bool inBuildTree = real != nullptr && dir == real;
  std::free(real);
  if (!inBuildTree) return "";
  const std::string path = dir + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  const bool matches = kind == FileKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return matches ? path : "";
}

}  // namespace osutil
