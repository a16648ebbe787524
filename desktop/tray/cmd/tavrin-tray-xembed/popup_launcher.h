// The menu of a click on the docked icon: the GTK popup program, started
// for the click and ended when its menu closes, so no toolkit stays in
// memory. A click while one is open ends it, as a menu button does.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "screen_rect.h"

namespace xembed {

class PopupLauncher {
 public:
  // program is started as "program --popup X Y WIDTH HEIGHT BUS-NAME";
  // report gets a line for a popup that crashed or could not start.
  PopupLauncher(std::string program, std::string busName,
                std::function<void(const std::string&)> report);
  ~PopupLauncher();
  PopupLauncher(const PopupLauncher&) = delete;
  PopupLauncher& operator=(const PopupLauncher&) = delete;

  void Toggle(const ScreenRect& icon);
  // Readable once the popup has ended (-1 while none runs); then OnEnded.
  int Fd() const { return pidfd_; }
  void OnEnded();

 private:
  void end();

  const std::string program_, busName_;
  std::function<void(const std::string&)> report_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace xembed
