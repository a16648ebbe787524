// The tray's menu drawn by the tray itself, for hosts that call Activate or
// ContextMenu instead of showing the menu: the GTK popup program, started
// for the call and ended when its menu closes, so the resident tray maps no
// toolkit. A call while it is open closes it, as a menu button does. Runs
// on the bus thread. Internal to the kit.
#pragma once

#include <string>

#include "busutil/child_process.h"

namespace trayicon {

using namespace busutil;

class MenuPopup {
 public:
  // program is started as "program --popup X Y 1 1 BUS-NAME".
  // An open popup ends with it.
  MenuPopup(sd_event* event, std::string program, std::string busName);
  MenuPopup(const MenuPopup&) = delete;
  MenuPopup& operator=(const MenuPopup&) = delete;

  void Toggle(int x, int y);

 private:
  sd_event* event_;
  const std::string program_, busName_;
  ChildProcess popup_;
};

}  // namespace trayicon
