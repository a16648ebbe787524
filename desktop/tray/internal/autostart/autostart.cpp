/*
 * Forwards the public autostart calls to their Linux implementations.
 */
#include "autostart/autostart.h"

#include "autostart/autostart_linux.h"

namespace autostart {

// If the executable's own path can't be read, an existing entry stays untouched.
errors::Status Enable() {
  auto executable = selfExecutable();
  if (!executable) return errors::Error::Wrap("locate self exe", executable.error());
  return enable(*executable);
}

errors::Status Disable() { return disable(); }

std::expected<bool, errors::Error> Enabled() { return enabled(); }

}  // namespace autostart
