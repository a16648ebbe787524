// The activation token a host hands the item before a click
// (ProvideXdgActivationToken), kept for the next page the tray opens, so
// that the desktop brings the browser to the front. Thread-safe. Internal
// to the kit; programs take it through TakeActivationToken (tray.h).
#pragma once

#include <string_view>

namespace trayicon {

// Keeps the token, replacing the one before; false (and nothing kept) for
// what no host sends: more than 256 bytes, or anything but printable ASCII.
bool OfferActivationToken(std::string_view token);

}  // namespace trayicon
