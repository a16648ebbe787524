// A desktop notification as the tray gives it. The body is plain text
// (escaped where the server reads markup); the actions are offered where
// the server shows actions, and "default" is the key of a click on the
// notification itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace notify {

// How an action runs: one that may block (opens a page) waits its turn; one
// that only gives a signal (Quit) never waits behind the others.
enum class ActionKind { MayBlock, SignalOnly };

struct NoticeAction {
  std::string key;
  std::string label;
  std::function<void()> run;
  ActionKind kind = ActionKind::MayBlock;
};

struct Notice {
  std::string summary;
  std::string body;
  std::vector<NoticeAction> actions;
};

// What GNOME Shell says of its extension that shows tray icons, when that
// shell runs and nothing shows the icon.
enum class ShellExtension { NotThisShell, Missing, Disabled, Failed };

// Who the notifications come from: the application's name and its desktop
// entry's name (without ".desktop"). Set before the first notice.
void SetNotificationSource(std::string appName, std::string desktopEntry);

}  // namespace notify
