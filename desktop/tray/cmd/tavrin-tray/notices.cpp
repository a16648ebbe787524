// The notifications the tray gives: where nothing shows its icon, a release
// newer than the last one announced, and the end of a check the user asked
// for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "osutil/osutil.h"
#include "paths/paths.h"
#include "program.h"
#include "translations.h"
#include "updater/updater.h"

namespace program {

namespace {

// The newest release announced, in the state directory, so that a restart
// does not announce it again.
constexpr const char* kAnnouncedFile = "announced-release";
// A version longer than this is no version of ours.
constexpr size_t kLongestVersion = 64;

std::string announcedPath() { return osutil::Join({paths::LogDir(), kAnnouncedFile}); }

std::string readAnnounced() {
  const int fd = ::open(announcedPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  char text[kLongestVersion + 1];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return "";
  std::string version(text, static_cast<size_t>(n));
  if (const size_t end = version.find('\n'); end != std::string::npos) version.resize(end);
  return version;
}

// Written beside the file and renamed over it: a death mid-way leaves the
// old one whole.
void rememberAnnounced(const std::string& version) {
  const std::string dir = paths::LogDir();
  if (auto err = paths::PrepareStateDir("state directory", dir)) {
    logger::Log("could not remember the announced release: {}", err->Message());
    return;
  }
  const std::string path = announcedPath();
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string text = version + "\n";
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    logger::Log("could not remember the announced release: {}: {}", path,
                std::strerror(ok ? errno : error));
    ::unlink(temp.c_str());
  }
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

void announceUpdate(const std::string& shownVersion, const std::string& url) {
  if (version() == "dev") return;  // a development build announces nothing
  const std::string announced = readAnnounced();
  if (!announced.empty() && !updater::NewerThan(shownVersion, announced)) return;
  trayicon::Notice notice{.summary = tr("Tavrin %s is available", shownVersion)};
  if (!url.empty()) {
    auto download = [url] { open(url); };
    notice.actions.push_back({"default", tr("Download"), download});
    notice.actions.push_back({"download", tr("Download"), download});
  }
  // Remembered once it is on its way: a tray not yet on the bus leaves it
  // to a later run.
  if (!trayicon::Notify(std::move(notice))) return;
  rememberAnnounced(shownVersion);
  logger::Log("update announced: {}", logger::Clip(shownVersion));
}

void tellCheckEnd(bool failed) {
  trayicon::Notify({.summary = failed ? tr("The update check failed")
                                      : tr("Tavrin is up to date (%s)", version())});
}

}  // namespace program
