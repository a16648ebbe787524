// The notifications the tray gives: where nothing shows its icon, a release
// newer than the last one announced, and the end of a check the user asked
// for.
#include <string>

#include "logger/logger.h"
#include "osutil/osutil.h"
#include "osutil/small_file.h"
#include "paths/paths.h"
#include "program.h"
#include "translations.h"
#include "updater/updater.h"

namespace program {

namespace {

// The newest release announced, in the state directory, so that a restart
// does not announce it again. Kept as the version's numeric parts ("1.4.0"),
// which is all a comparison reads: whatever was saved compares.
constexpr const char* kAnnouncedFile = "announced-release";
constexpr size_t kLongestAnnounced = 4096;

std::string announcedPath() { return osutil::Join({paths::LogDir(), kAnnouncedFile}); }

// "" when nothing is remembered, or what is there is no version.
std::string readAnnounced() {
  auto text = osutil::ReadSmallFile(announcedPath(), kLongestAnnounced);
  if (!text) return "";
  std::string version = *text;
  if (const size_t end = version.find('\n'); end != std::string::npos) version.resize(end);
  return updater::ComparableVersion(version) == version ? version : "";
}

void rememberAnnounced(const std::string& version) {
  const std::string dir = paths::LogDir();
  if (auto err = paths::PrepareStateDir("state directory", dir)) {
    logger::Log("could not remember the announced release: {}", err->Message());
    return;
  }
  if (auto err = osutil::WriteFileAtomically(announcedPath(), version + "\n"))
    logger::Log("could not remember the announced release: {}", err->Message());
}

}  // namespace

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
  const std::string announced = readAnnounced();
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
  rememberAnnounced(updater::ComparableVersion(release));
  logger::Log("update announced: {}", logger::Clip(shownVersion));
}

void tellCheckEnd(bool failed) {
  trayicon::Notify({.summary = failed ? tr("The update check failed")
                                      : tr("Tavrin is up to date (%s)", version())});
}

}  // namespace program
