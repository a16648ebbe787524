// Small files the program keeps or reads beside its log (remembered values,
// settings): read without ever blocking, written so that a death mid-way
// leaves the old content whole.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <string_view>

#include "errors/error.h"

namespace osutil {

// Whether a link at the file's own name is followed: files the program keeps
// itself never are; a user's settings may be links (dotfile managers).
enum class Links { Refuse, Follow };

// The whole content of a regular file of at most `cap` bytes. Opened
// without blocking: a FIFO, a device, a directory or a larger file is
// refused with an error naming the path.
std::expected<std::string, errors::Error> ReadSmallFile(const std::string& path, size_t cap,
                                                        Links links = Links::Refuse);

// Writes the content to a new file beside the file (created exclusively,
// never through a link), syncs it and renames it over the file: a death
// mid-way leaves the old file or none, never a part of one. The new file
// gets mode (less the umask; exactly, with exactMode); errors name the
// file, never the temporary one, which is removed on failure.
errors::Status WriteFileAtomically(const std::string& path, std::string_view content,
                                   unsigned mode = 0600, bool exactMode = false);

}  // namespace osutil
