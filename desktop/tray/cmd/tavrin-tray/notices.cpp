// The notifications the tray gives: where nothing shows its icon, a release
// newer than the last one announced, and the end of a check the user asked
// for.
#include <string>

#include "logger/logger.h"
#include "program.h"
#include "translations.h"
#include "updater/updater.h"

namespace program {

trayicon::Notice hiddenNotice(trayicon::ShellExtension found) {
  trayicon::Notice notice{.summary = tr("Tavrin is running")};
  switch (found) {
    case trayicon::ShellExtension::NotThisShell:
      notice.body =
          tr("Your desktop shows no tray icons, so Tavrin's icon and menu cannot be seen. Add a "
             "system tray or status notifier area to your panel.");
      break;
    case trayicon::ShellExtension::Missing:
      notice.body =
          tr("GNOME Shell shows tray icons only with an extension. Install the package "
             "gnome-shell-extension-appindicator, then log out and back in.");
      break;
    case trayicon::ShellExtension::Disabled:
      notice.body =
          tr("GNOME Shell's AppIndicator extension is installed but switched off. Choose “Show the "
             "icon” to switch it on.");
      notice.actions.push_back({"show-icon", tr("Show the icon"), trayicon::EnableShellExtension});
      break;
    case trayicon::ShellExtension::Failed:
      notice.body =
          tr("GNOME Shell's AppIndicator extension is switched on but not working. Check it in the "
             "Extensions app, or log out and back in.");
      break;
  }
  // Where no menu can be shown, the only way to quit.
  notice.actions.push_back(
      {"quit", tr("Quit Tavrin"), trayicon::quitTray, trayicon::ClickKind::SignalOnly});
  return notice;
}

void announceUpdate(const std::string& release, const std::string& shownVersion,
                    const std::string& url) {
  if (version() == "dev") return;  // a development build announces nothing
  const std::string announced = announcedRelease();
  if (!announced.empty() && !updater::NewerThan(release, announced)) return;
  trayicon::Notice notice{.summary = tr("Tavrin %s is available", shownVersion)};
  if (!url.empty()) {
    auto download = [url] { open(url); };
    notice.actions.push_back({"default", tr("Download"), download});
    notice.actions.push_back({"download", tr("Download"), download});
  }
  // Remembered once it is on its way: a tray not yet on the bus leaves it
  // to a later run.
  if (!trayicon::Notify(std::move(notice))) return;
  rememberAnnounced(release);
  logger::Log("update announced: {}", logger::Clip(shownVersion));
}

void tellCheckEnd(bool failed) {
  trayicon::Notify({.summary = failed ? tr("The update check failed")
                                      : tr("Tavrin is up to date (%s)", version())});
}

}  // namespace program
