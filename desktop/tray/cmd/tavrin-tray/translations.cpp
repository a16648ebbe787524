#include "translations.h"

#include <libintl.h>

#include <clocale>
#include <string>

#include "program.h"

namespace program {

namespace {

constexpr const char* kDomain = "tavrin-tray";

}  // namespace

void setUpTranslations() {
  // Only the messages follow the locale: numbers, times and character
  // classes stay as the program parses and logs them.
  if (std::setlocale(LC_MESSAGES, "") == nullptr) return;
  ::bindtextdomain(kDomain, catalogueDir().c_str());
  ::bind_textdomain_codeset(kDomain, "UTF-8");
}

const char* tr(const char* english) {
  // A damaged catalogue can answer "" for a message: English beats a blank.
  const char* text = ::dgettext(kDomain, english);
  return text != nullptr && *text != '\0' ? text : english;
}

std::string tr(const char* english, std::string_view value) {
  std::string text = tr(english);
  if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace program
