// The user's language for what the tray shows: gettext's catalogues of the
// "tavrin-tray" domain. Log lines, errors and command-line output stay
// English, so that support can read and search them.
#pragma once

#include <string>
#include <string_view>

namespace program {

// Chooses the language once, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG as
// gettext reads them; an unknown or invalid locale leaves English. The
// build tree's own catalogues ("locale" beside the binary) come before the
// installed ones.
void setUpTranslations();

// The text in the chosen language, or the English text itself.
const char* tr(const char* english);

// The translated text with its one "%s" replaced by value.
std::string tr(const char* english, std::string_view value);

}  // namespace program
