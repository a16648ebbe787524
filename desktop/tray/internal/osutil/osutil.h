// Small operating-system helpers shared by the modules: environment values,
// lexical path joining and directory creation.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace osutil {

// The variable's value; an unset variable and an empty one both give "".
std::string Getenv(const char* name);

// The directory an XDG base-directory variable names, or "" when it is unset,
// empty or relative: the Base Directory rules make a relative one invalid.
std::string XDGDir(const char* name);

// The value of HOME, or "" when there is none.
std::string HomeDir();

// TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// Cleans a path lexically: runs of slashes become one, "." elements are
// dropped, ".." removes the element before it, a trailing slash is dropped.
// An empty result becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string Join(std::initializer_list<std::string_view> elements);

// Creates the directory and all missing parents with the given mode (minus
// the umask). An existing directory is accepted.
errors::Status MkdirAll(const std::string& path, unsigned mode);

// What a file found beside the running program must be.
enum class FileKind { Directory, Regular };

// The path of name in the running program's own directory, when that
// directory is buildDir (the program runs from its build tree, which keeps
// beside it what the package installs elsewhere) and name is there as kind;
// else "". An installed program never looks beside itself: /usr/bin holds
// other programs, such as the C library's "locale".
std::string InBuildTree(std::string_view buildDir, std::string_view name, FileKind kind);

}  // namespace osutil
