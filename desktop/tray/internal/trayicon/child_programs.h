// The programs the kit starts (the XEmbed side, the menu popup): what they
// get beyond the tray's environment, and who hears that one crashed. Set
// before runTray (tray.h). Internal to the kit.
#pragma once

#include "osutil/spawn.h"

namespace trayicon {

// The tray's environment with what SetChildPrograms adds.
osutil::SpawnOptions ChildSpawnOptions();

// A program of the kit ended with this wait status; a crash (a signal) is
// passed on.
void ChildEnded(int status);

// The XEmbed side said that its popup crashed.
void ChildCrashed();

}  // namespace trayicon
