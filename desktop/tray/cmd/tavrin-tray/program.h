// The tray program's own operations, shared between its source files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "errors/error.h"
#include "helper/helper.h"
#include "trayicon/tray.h"
#include "updater/updater.h"

namespace program {

// The session bus name one running copy holds: the AppStream id.
inline constexpr const char* kInstanceName = "example.tavrin.Tray";

// The program's version as built ("dev" for a development build).
std::string version();
// The release manifest to check; empty means the release server's default.
std::string manifestURL();
// The public keys that sign it, as the build setting has them ("" for
// none: no signature is checked); a test build may name others.
std::string manifestKeys();
// How long an update check may take, and how long a click's outcome shows.
std::chrono::milliseconds checkDeadline();
std::chrono::milliseconds flashDuration();
// The icon's side for XEmbed trays: beside the program in a build tree, else
// where the package installs it; and its first pause after a failure.
std::string xembedHelper();
std::chrono::milliseconds xembedFirstPause();
// How long panels that start after the tray have before the notice that
// nothing shows its icon.
std::chrono::milliseconds hiddenNoticeGrace();
// The administrator's policy file (a test build may name another).
std::string policyFile();
// The translations' catalogues: "locale" beside the program in a build
// tree, else where the package installs them.
std::string catalogueDir();
// How often the silent check runs again while the tray runs, and the most
// a random spread adds to each wait.
std::chrono::milliseconds dailyCheckInterval();
std::chrono::milliseconds dailyCheckSpread();
// A test build crashes where TAVRIN_TEST_CRASH says; otherwise nothing.
// At start, on the initial thread: "exception", "nested", "text", "number"
// (thrown) or "abort"; "bus-callback" makes the menu's AboutToShow throw.
void crashForTest();
// On the ready thread: "ready-exception".
void crashOnReadyForTest();
// In the Support click: "click-null-write" or "click-stack-overflow".
void crashOnClickForTest();
// A test build blocks the calling click for good when
// TAVRIN_TEST_BLOCKING_CLICK is set, as an action on a hung disk would.
void blockClickForTest();
// A test build's helper fails here as TAVRIN_TEST_HELPER_FAULT says (crash,
// crash-reported: the checker alone, past its own crash handler, hang,
// garbage, oversize, exit, fork: start a process and hang, forged-url:
// answer a download of a file); otherwise nothing.
void failHelperForTest(const std::string& job);

// The variables a test build's checker gets beyond the usual ones: its
// test seams and a sanitizer's options; none in the shipped program.
std::vector<std::string> helperTestVariables();

// The settings (settings_watch.cpp): read at start, before the crash
// reports are set up (pending reports not wanted are deleted then); their
// values now; watched on the tray's loop, set up before runTray.
void loadSettings();
bool automaticUpdates();
bool sendCrashReports();
void watchSettings();

// Prints what can show the icon (-status); gives the exit status.
int printStatus();

// The program started as its helper: runs the job, gives the exit status.
int runHelper(const helper::Invocation& invocation);

// The manifest check in a helper process, with Check's results and errors;
// the tray side, and the helper's side of the job.
std::expected<updater::CheckResult, errors::Error> checkInHelper(
    const context::Context& ctx, const updater::CheckOptions& options);
std::string serveCheck(std::string_view request);
// A count of seconds as the checker and the state folder write it: digits
// only, not negative.
std::optional<int64_t> parseSeconds(std::string_view text);

// The handles of the update item and the "Start at login" checkbox; set once
// by onReady right after each is created, never cleared.
extern trayicon::TrayMenuItem* updateItem;
extern trayicon::TrayMenuItem* autostartItem;

// Sends the process-wide logger to "tray.log" in the state directory, with
// microseconds; on failure the logger is left as it was.
errors::Status configureLogging();

// Builds the icon and menu; the ready callback of the tray.
void onReady();

// The exit callback of the tray.
void onExit();

// The initial state of the "Start at login" checkbox: whether the autostart
// entry exists; false, with a log line, when the probe fails.
bool currentAutostart();

// The click action of the checkbox: removes or writes the entry, then
// changes the check mark; a failure leaves the mark and logs one line.
void toggleAutostart();

// The update entry: claims it for a check (false when a check runs, an
// update is known or there is no entry), returns it to idle with a title,
// claims it and runs one check on a background task (one at most at a
// time), and handles its click.
bool beginUpdateCheck();
void setUpdateIdle(const std::string& title);
void checkForUpdates(bool interactive);
// Arms the next silent check a day (and a random part of an hour) away;
// each one arms the next.
void scheduleDailyCheck();
void handleUpdateClick();
// Ends the checks that run, at a quit: their helpers are killed and nothing
// more is shown or logged for them.
void endUpdateChecks();

// The notifications (notices.cpp): the one given where nothing shows the
// icon; a release newer than the last one announced (compared by the whole
// release version, shown as shownVersion), with its download (never in a
// development build); the end of a check the user started.
trayicon::Notice hiddenNotice(trayicon::ShellExtension found);
void announceUpdate(const std::string& release, const std::string& shownVersion,
                    const std::string& url);
void tellCheckEnd(bool failed);

// What is remembered of the releases across runs (remembered.cpp): the
// newest release announced ("" for none), and the signing time of the
// newest manifest accepted (0 for none; only a later one is kept).
std::string announcedRelease();
void rememberAnnounced(const std::string& release);
int64_t lastSignedAt();
void rememberSignedAt(int64_t seconds);

// Starts the desktop's opener on the URL; a failure becomes one log line.
void open(const std::string& url);

}  // namespace program
