// The icon in an XEmbed system tray (trayer on Xvfb) when no StatusNotifier
// host shows it: the mode follows the session live, the XEmbed side is
// started again with a growing pause when it fails, and without a display
// nothing of X is started at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "testing/capture_server.h"
#include "testing/hung_peer.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
const std::string kXEmbedSide = std::string(TAVRIN_TRAY_BINARY) + "-xembed";

// A tray manager that takes the selection and announces itself, as a tray
// does, and then fails the icon: it never embeds it, or it dies once asked.
class BrokenTrayManager {
 public:
  explicit BrokenTrayManager(const std::string& display)
      : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t announce{};
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = screen->root;
    announce.type = atom("MANAGER");
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = window_;
    xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&announce));
    xcb_flush(c_);
  }
  ~BrokenTrayManager() { Die(); }

  // Waits for an icon's dock request; false when none came in time.
  bool WaitForDockRequest() {
    return WaitUntil([&] {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
        const bool request = (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                             m->type == opcode_ && m->data.data32[1] == 0;
        std::free(event);
        if (request) return true;
      }
      return false;
    });
  }
  // Its window and its selection go with its connection.
  void Die() {
    if (c_ != nullptr) xcb_disconnect(c_);
    c_ = nullptr;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t opcode_ = XCB_ATOM_NONE;
};

// A virtual X screen with trayer, the XEmbed tray, on it.
class XEmbedTray : public TrayFixture {
 protected:
  XEmbedTray() {
    watcher_.reset();  // no StatusNotifier watcher on the bus
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x400x24",
                                 "-nolisten", "tcp"},
        CurrentEnvironment(), home_.Path());
    EXPECT_TRUE(WaitUntil([&] { return xvfb_->Stdout().find('\n') != std::string::npos; }));
    std::string number = xvfb_->Stdout();
    display_ = ":" + number.substr(0, number.find('\n'));
    env_["DISPLAY"] = display_;
    StartTrayer();
  }
  void StartTrayer() {
    auto env = env_;
    trayer_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--widthtype", "percent",
                                 "--width", "100", "--SetDockType", "true"},
        env, home_.Path());
  }
  // The tray's XEmbed side, 0 when none runs.
  pid_t Side() {
    for (pid_t child : ChildrenOf(tray_->Pid()))
      if (ReadFile("/proc/" + std::to_string(child) + "/comm").starts_with("tavrin-tray-xem"))
        return child;
    return 0;
  }
  size_t Docked() { return CountInLog("trayicon: docked in the XEmbed tray\n"); }
  bool Maps(pid_t pid, const char* library) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(library) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<Process> xvfb_, trayer_;
  std::string display_;
};

TEST_F(XEmbedTray, TheModeFollowsTheSession) {
  Start(kTray);
  ASSERT_TRUE(WaitUntil([&] { return Docked() == 1; })) << Log();
  const pid_t first = Side();
  EXPECT_GT(first, 0);
  // The resident tray maps no X library, and its docked icon no toolkit:
  // only a popup menu does, while it is open.
  EXPECT_FALSE(Maps(tray_->Pid(), "libgtk-3"));
  EXPECT_FALSE(Maps(tray_->Pid(), "libX11"));
  EXPECT_FALSE(Maps(tray_->Pid(), "libxcb"));
  EXPECT_FALSE(Maps(first, "libgtk-3"));
  EXPECT_FALSE(Maps(first, "libX11."));

  // A watcher with a host: the icon is registered, the XEmbed side ends.
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept, "", true);
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() == 1; }, 5s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Side() == 0; }, 5s)) << Log();
  EXPECT_TRUE(WaitForLog("trayicon: left the XEmbed tray\n")) << Log();

  // The watcher goes: the XEmbed icon comes back.
  watcher_.reset();
  EXPECT_TRUE(WaitUntil([&] { return Side() != 0 && Docked() == 2; }, 5s)) << Log();

  // A watcher with no host shows nothing: the XEmbed icon stays, in the
  // same process, also while the watcher has not yet said so.
  const pid_t side = Side();
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept, "", false);
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() == 1; }, 5s)) << Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Side(), side);
  EXPECT_EQ(CountInLog("trayicon: left the XEmbed tray\n"), 1u) << Log();

  // The tray manager restarts: the icon docks again, in the same process.
  trayer_.reset();
  StartTrayer();
  EXPECT_TRUE(WaitUntil([&] { return Docked() == 3; }, 10s)) << tray_->Stderr();
  EXPECT_EQ(Side(), side);

  // Quit ends both.
  ASSERT_TRUE(Click(9).ok);
  auto status = tray_->Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !ProcessExists(side) ||
               ReadFile("/proc/" + std::to_string(side) + "/stat").find(") Z") != std::string::npos;
      },
      5s));
}

TEST_F(XEmbedTray, WithoutATrayManagerTheSideWaitsAndDocksWhenOneComes) {
  trayer_.reset();
  Start(kTray);
  ASSERT_TRUE(WaitUntil([&] { return Side() != 0; })) << Log();
  const pid_t side = Side();
  ASSERT_TRUE(WaitForLog("trayicon: waiting for a tray\n")) << Log();
  EXPECT_EQ(Docked(), 0u);
  // A tray comes: the same process docks, and the wait was said once.
  StartTrayer();
  EXPECT_TRUE(WaitUntil([&] { return Docked() == 1; }, 10s)) << Log();
  EXPECT_EQ(Side(), side);
  EXPECT_EQ(CountInLog("trayicon: waiting for a tray\n"), 1u) << Log();
  EXPECT_FALSE(Maps(side, "libgtk-3"));
}

TEST_F(XEmbedTray, AManagerThatDiesOrNeverEmbedsIsFollowedByTheNext) {
  trayer_.reset();
  Start(kTray);
  size_t docked = 0;
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "dies after the request" : "never embeds");
    BrokenTrayManager broken(display_);
    ASSERT_TRUE(broken.WaitForDockRequest()) << Log();
    if (dies) broken.Die();
    // One that never embeds is replaced: it took another request, then the
    // icon is still undocked when it goes (trayer takes no owned selection).
    if (!dies) {
      BrokenTrayManager replacing(display_);
      ASSERT_TRUE(replacing.WaitForDockRequest()) << Log();
      EXPECT_EQ(Docked(), docked);
      replacing.Die();
      broken.Die();
    }
    StartTrayer();
    EXPECT_TRUE(WaitUntil([&] { return Docked() == docked + 1; }, 10s)) << Log();
    docked = Docked();
    trayer_.reset();
  }
  EXPECT_NE(Side(), 0);
}

TEST_F(XEmbedTray, TheTrayEndsWithItsDisplay) {
  Start(kTray);
  ASSERT_TRUE(WaitUntil([&] { return Docked() == 1; })) << Log();
  // The X server ends, as at a logout: the tray ends as an X11 client does,
  // and the next login's start finds the name free.
  trayer_.reset();
  xvfb_.reset();
  auto status = tray_->Wait(10s);
  ASSERT_TRUE(status.has_value()) << Log();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(CountInLog("trayicon: the X display " + display_ + " is gone: quitting\n"), 1u)
      << Log();
  EXPECT_TRUE(Log().ends_with("tavrin-tray exiting\n")) << Log();
  EXPECT_TRUE(WaitUntil([&] { return client_.NameOwner(kInstanceName).empty(); }));
}

TEST_F(XEmbedTray, AWatcherThatNeverAnswersLeavesTheIconToTheXEmbedTray) {
  HungPeer watcher(bus_.Address(), "org.kde.StatusNotifierWatcher");
  Start(kTray);
  EXPECT_TRUE(WaitUntil([&] { return Docked() == 1; }, 20s)) << Log();
  EXPECT_EQ(CountInLog("trayicon: the StatusNotifier watcher did not answer: taken for none\n"),
            1u)
      << Log();
}

TEST_F(XEmbedTray, AnXServerFullOfClientsIsNoGoneDisplay) {
  // Every client slot taken: the server refuses the XEmbed side's connection.
  std::vector<xcb_connection_t*> clients;
  for (;;) {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      break;
    }
    clients.push_back(c);
    ASSERT_LT(clients.size(), 4096u) << "the X server takes any number of clients";
  }
  Start(kTray);
  ASSERT_TRUE(WaitForLog("trayicon: the XEmbed icon exited with status 5: starting it again")) << Log();
  EXPECT_TRUE(tray_->Running()) << Log();
  EXPECT_EQ(CountInLog("is gone: quitting"), 0u) << Log();
  // Slots free up: the next try docks.
  for (xcb_connection_t* c : clients) xcb_disconnect(c);
  EXPECT_TRUE(WaitUntil([&] { return Docked() == 1; }, 20s)) << Log();
}

TEST_F(XEmbedTray, StatusEndsWhenTheXServerIsStopped) {
  xvfb_->Signal(SIGSTOP);
  CommandResult r = RunCommand({kTray, "-status"}, env_, home_.Path());
  xvfb_->Signal(SIGCONT);
  EXPECT_TRUE(r.status.exited) << "-status did not end: " << r.out;
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.out.find("\nXEmbed tray manager on " + display_ + ": did not answer\n"),
            std::string::npos)
      << r.out;
}

// The XEmbed side and the menu popup report their crashes as the tray does.
class XEmbedCrashes : public XEmbedTray {
 protected:
  XEmbedCrashes() {
    env_.erase("TAVRIN_DISABLE_SENTRY");
    env_["SENTRY_DSN"] = capture_.DSN();
  }
  // The program's crash handlers are in place.
  static bool HandlesCrashes(pid_t pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGSEGV - 1))) != 0;
  }
  nlohmann::json OnlyReport() {
    EXPECT_TRUE(capture_.WaitForEnvelopes(1)) << Log();
    EXPECT_FALSE(capture_.WaitForEnvelopes(2, 500ms));
    const auto envelopes = capture_.Envelopes();
    if (envelopes.empty()) return {};
    // The event is the envelope's third line.
    std::string body = envelopes[0].body;
    for (int line = 0; line < 2; ++line) body = body.substr(body.find('\n') + 1);
    return nlohmann::json::parse(body.substr(0, body.find('\n')), nullptr, false);
  }

  CaptureServer capture_;
};

TEST_F(XEmbedCrashes, TheDockedIconsCrashIsReportedAndItDocksAgain) {
  Start(kTray);
  ASSERT_TRUE(WaitUntil([&] { return Docked() == 1; })) << Log();
  const pid_t side = Side();
  ASSERT_TRUE(WaitUntil([&] { return HandlesCrashes(side); }));
  ::kill(side, SIGSEGV);
  const auto event = OnlyReport();
  EXPECT_EQ(event["tags"]["process"], "xembed");
  EXPECT_EQ(event["exception"]["values"].back()["type"], "SIGSEGV");
  EXPECT_TRUE(event["debug_meta"]["images"][0]["code_file"].get<std::string>().ends_with(
      "/tavrin-tray-xembed"));
  EXPECT_TRUE(WaitUntil([&] { return Docked() == 2; }, 10s)) << Log();
}

TEST_F(XEmbedCrashes, TheMenuPopupsCrashIsReported) {
  Start(kTray);
  ASSERT_TRUE(WaitUntil([&] { return Docked() == 1; })) << Log();
  // A host's Activate opens the tray's own menu.
  Reply r = client_.Call(Name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         "ii", 20, 20);
  ASSERT_TRUE(r.ok) << r.errorMessage;
  pid_t popup = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (pid_t child : ChildrenOf(tray_->Pid()))
      if (ReadFile("/proc/" + std::to_string(child) + "/comm").starts_with("tavrin-tray-men") &&
          HandlesCrashes(child))
        popup = child;
    return popup != 0;
  })) << Log();
  ::kill(popup, SIGSEGV);
  const auto event = OnlyReport();
  EXPECT_EQ(event["tags"]["process"], "popup");
  EXPECT_TRUE(event["debug_meta"]["images"][0]["code_file"].get<std::string>().ends_with(
      "/tavrin-tray-menu"));
  EXPECT_TRUE(tray_->Running());
}

TEST_F(XEmbedTray, StatusNamesTheTrayManager) {
  std::string out;
  auto says = [&](const std::string& manager) {
    CommandResult r = RunCommand({kTray, "-status"}, env_, home_.Path());
    out = r.out;
    return r.status.code == 0 &&
           std::regex_search(
               r.out, std::regex("\nXEmbed tray manager on " + display_ + ": " + manager + "\n"));
  };
  // Once trayer has taken the screen's selection, and once it has gone.
  EXPECT_TRUE(WaitUntil([&] { return says("0x[0-9a-f]+"); })) << out;
  trayer_.reset();
  EXPECT_TRUE(WaitUntil([&] { return says("none"); })) << out;
}

TEST_F(XEmbedTray, AFailingSideStartsAgainWithAGrowingPause) {
  Start(kTray);
  ASSERT_TRUE(WaitUntil([&] { return Side() != 0; })) << Log();
  std::set<pid_t> seen;
  const auto start = std::chrono::steady_clock::now();
  int signal = SIGSEGV;
  while (std::chrono::steady_clock::now() - start < 10s) {
    if (pid_t side = Side(); side != 0 && seen.insert(side).second) {
      ::kill(side, signal);
      signal = SIGKILL;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Started at once, then after 1, 2 and 4 s: four in ten seconds.
  EXPECT_GE(seen.size(), 3u);
  EXPECT_LE(seen.size(), 4u);
  EXPECT_TRUE(
      WaitForLog("trayicon: the XEmbed icon ended by signal 11: starting it again in "
                 "1000 ms\n"))
      << Log();
  EXPECT_TRUE(WaitForLog("starting it again in 2000 ms\n")) << Log();
  // The menu's actions never depended on it.
  EXPECT_EQ(Layout().children.size(), 9u);
}

TEST_F(XEmbedTray, ASideThatCouldNotStartIsTriedAgain) {
  // The side's program is missing at first, as it is where processes run out.
  const std::string dir = home_.Sub("side"), side = dir + "/tavrin-tray-xembed";
  std::filesystem::create_directories(dir);
  env_["TAVRIN_TEST_XEMBED_HELPER"] = side;
  env_["TAVRIN_TEST_XEMBED_PAUSE_MS"] = "200";
  Start(kTestBuild);
  ASSERT_TRUE(WaitForLog("trayicon: the XEmbed icon failed to start (" + side +
                         ": No such file or directory): starting it again in 200 ms\n"))
      << Log();
  std::filesystem::create_symlink(kXEmbedSide, side);
  EXPECT_TRUE(WaitUntil([&] { return Docked() == 1; }, 10s)) << Log();
}

TEST_F(XEmbedTray, WithoutADisplayNothingOfXStarts) {
  for (const char* session : {"no display", "Wayland only"}) {
    SCOPED_TRACE(session);
    env_.erase("DISPLAY");
    if (std::string(session) == "Wayland only") env_["WAYLAND_DISPLAY"] = "wayland-0";
    Start(kTray);
    ASSERT_TRUE(WaitForLog("(maybe no tray is running?)")) << Log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Side(), 0);
    EXPECT_TRUE(ChildrenOf(tray_->Pid()).empty());
    EXPECT_FALSE(Maps(tray_->Pid(), "libX11"));
    EXPECT_EQ(CountInLog("XEmbed"), 0u) << Log();
  }
}

}  // namespace
