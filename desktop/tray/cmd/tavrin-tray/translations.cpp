#include "translations.h"

#include <libintl.h>

#include <clocale>
#include <string>

#include "build_config.h"
#include "osutil/osutil.h"

namespace program {

namespace {

constexpr const char* kDomain = "tavrin-tray";

// "locale" beside the running binary when it is there (a build tree), else
// where the package installs the catalogues.
std::string catalogueDir() {
  std::string dir = osutil::BesideExecutable("locale");
  return dir.empty() ? buildconfig::kLocaleDir : dir;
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
