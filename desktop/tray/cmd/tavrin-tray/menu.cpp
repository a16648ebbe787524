// The tray's face: icon, title, tooltip, the menu and its actions.
#include <string>
#include <vector>

#include "build_config.h"
#include "logger/logger.h"
#include "observability/sentry.h"
#include "program.h"
#include "translations.h"
#include "tray_icon_pixmaps.h"
#include "trayicon/tray.h"

namespace program {

// Builds the icon and menu, ties the entries to their actions, then starts the update checks if
// the settings allow them. main hands onReady and onExit to runTray. The two item pointers here
// stay null until onReady fills them, so nothing may use them earlier. A click on Quit goes
// through quit, which asks the tray to end, and onExit ends the update checks.
trayicon::TrayMenuItem* updateItem = nullptr;
trayicon::TrayMenuItem* autostartItem = nullptr;

namespace {

// The pages' addresses. Never destroyed: a click thread may still read one
// while the process ends.
struct Pages {
  const std::string download = std::string("https://") + buildconfig::kWebsiteHost + "/download";
  const std::string pricing =
      std::string("https://") + buildconfig::kWebsiteHost + "/pay/yearly?source=tray";
  const std::string support =
      std::string("https://") + buildconfig::kSupportHost + "/?board=tavrin";
};

// Built on the first call; C++ runs a static's initializer once even when two threads get here
// together.
const Pages& pages() {
  static const auto* p = new Pages;
  return *p;
}

void quit() {
  logger::Log("quit requested");
  trayicon::quitTray();
}

}  // namespace

void onReady() {
  crashOnReadyForTest();
  std::vector<trayicon::Pixmap> sizes;
  for (size_t i = 0; i < trayIconSizeCount; ++i) {
    const TrayIconSize& icon = trayIconSizes[i];
    // Four bytes a pixel: a 48-pixel icon takes 48 * 48 * 4 = 9216. The cast comes first so the
    // whole product is computed in size_t.
    const size_t bytes = static_cast<size_t>(icon.Size) * icon.Size * 4;
    // The span borrows the icon table's bytes and copies none.
    sizes.push_back({icon.Size, icon.Size, std::span<const uint8_t>(icon.ARGB, bytes)});
  }
  trayicon::SetIcon(std::move(sizes));
  trayicon::SetTitle("Tavrin");
  trayicon::SetTooltip("Tavrin");

  auto* download =
      trayicon::AddMenuItem(tr("Download Tavrin"), tr("Open the Tavrin download page"));
  updateItem =
      trayicon::AddMenuItem(tr("Check for Updates"), tr("Check for a newer Tavrin release"));
  auto* pricing = trayicon::AddMenuItem(tr("License and Pricing"), tr("Open license and pricing"));
  auto* status =
      trayicon::AddMenuItem(tr("Status: Linux tray ready"), tr("Current platform status"));
  // A line to read, not to choose: it gets no click handler below.
  status->Disable();
  trayicon::AddSeparator();
  autostartItem = trayicon::AddMenuItemCheckbox(
      tr("Start at login"), tr("Start Tavrin tray at login"), currentAutostart());
  auto* support = trayicon::AddMenuItem(tr("Support"), tr("Open Tavrin support"));
  trayicon::AddSeparator();
  auto* quitItem = trayicon::AddMenuItem(tr("Quit Tavrin"), tr("Quit the Tavrin tray"));

  download->OnClick([] { open(pages().download); });
  updateItem->OnClick(handleUpdateClick);
  pricing->OnClick([] { open(pages().pricing); });
  autostartItem->OnClick(toggleAutostart);
  support->OnClick([] {
    crashOnClickForTest();
    blockClickForTest();
    open(pages().support);
  });
  quitItem->OnClick(quit, trayicon::ClickKind::SignalOnly);

  // Off in the settings: no request at all until the user asks.
  if (automaticUpdates()) {
    checkForUpdates(false);
    scheduleDailyCheck();
  }
  // Outside the condition above: reports kept from earlier go out even with automatic updates off.
  observability::SendPendingReports();
}

void onExit() {
  endUpdateChecks();
  logger::Log("tavrin-tray exiting");
}

}  // namespace program
