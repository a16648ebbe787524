#include "translations.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include "build_config.h"

namespace program {

namespace {

constexpr const char* kDomain = "tavrin-tray";

// "locale" beside the running binary when it is there (a build tree), else
// where the package installs the catalogues.
std::string catalogueDir() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1) + "locale";
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return buildconfig::kLocaleDir;
}

}  // namespace

void setUpTranslations() {
  // Only the messages follow the locale: numbers, times and character
  // classes stay as the program parses and logs them.
  if (std::setlocale(LC_MESSAGES, "") == nullptr) return;
  ::bindtextdomain(kDomain, catalogueDir().c_str());
  ::bind_textdomain_codeset(kDomain, "UTF-8");
}

const char* tr(const char* english) { return ::dgettext(kDomain, english); }

std::string tr(const char* english, std::string_view value) {
  std::string text = tr(english);
  if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace program
