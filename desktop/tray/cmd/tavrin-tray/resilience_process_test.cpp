// The built program when the desktop breaks around it: the panel restarts,
// the session bus goes away, peers misbehave, disks fill, openers hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTray = TAVRIN_TRAY_BINARY;

// Sanitizer builds add threads of their own and shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kExtraThreads = 4;
constexpr long kMemoryFactor = 8;
#else
constexpr long kExtraThreads = 0;
constexpr long kMemoryFactor = 1;
#endif
constexpr const char* kMenu = "/StatusNotifierMenu";
constexpr const char* kDbusmenu = "com.canonical.dbusmenu";

class Resilience : public TrayFixture {
 protected:
  // A field of /proc/PID/status, such as "Threads" or "VmRSS" (in kB).
  long Status(const std::string& field) {
    std::string status = ReadFile("/proc/" + std::to_string(tray_->Pid()) + "/status");
    auto at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
  }
  void ExpectCleanQuit() {
    EXPECT_TRUE(Click(9).ok);
    auto status = tray_->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << Log();
  }
};

TEST_F(Resilience, TheIconComesBackWhenTheWatcherRestarts) {
  Start(kTray);
  ASSERT_EQ(watcher_->Registrations().size(), 1u);
  for (int restart = 0; restart < 2; ++restart) {
    watcher_.reset();
    watcher_ = std::make_unique<TestWatcher>(bus_.Address());
    ASSERT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() == 1; }, 5s)) << Log();
    EXPECT_EQ(watcher_->Registrations()[0].argument, "/StatusNotifierItem");
    EXPECT_EQ(watcher_->Registrations()[0].sender, client_.NameOwner(Name()));
  }
  EXPECT_TRUE(WaitForLog("registered our icon with a new notifier watcher :", 2)) << Log();
  ExpectCleanQuit();
}

TEST_F(Resilience, AWatcherThatStartsLaterGetsTheIcon) {
  watcher_.reset();
  Start(kTray);
  ASSERT_TRUE(WaitForLog("(maybe no tray is running?)")) << Log();
  watcher_ = std::make_unique<TestWatcher>(bus_.Address());
  ASSERT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() == 1; }, 5s)) << Log();
  EXPECT_EQ(CountInLog("failed to register"), 1u);
}

TEST_F(Resilience, LosingTheSessionBusEndsTheProgramCleanly) {
  Start(kTray);
  auto start = std::chrono::steady_clock::now();
  bus_.Kill();
  auto status = tray_->Wait(5s);
  ASSERT_TRUE(status.has_value()) << "the program lingers without its bus";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  std::string log = Log();
  auto lost = log.find("trayicon: lost the connection to the session bus\n");
  ASSERT_NE(lost, std::string::npos) << log;
  EXPECT_LT(lost, log.find("tavrin-tray exiting\n"));
}

TEST_F(Resilience, HostilePeersGetAnswersOrErrors) {
  Start(kTray);
  // A huge id list, with ids of every kind.
  sd_bus_message* m = client_.NewCall(Name(), kMenu, kDbusmenu, "GetGroupProperties");
  std::vector<int32_t> ids;
  for (int i = 0; i < 100000; ++i) ids.push_back(i % 3 == 0 ? -i : i);
  sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
  sd_bus_message_append(m, "as", 2, std::string(100000, 'x').c_str(), "label");
  Reply group = client_.Send(m);
  ASSERT_TRUE(group.ok) << group.errorMessage;
  // The ids that name entries (0 is the root; 3, 6 and 9 came negated).
  std::vector<int64_t> answered;
  for (const auto& entry : group.values[0].items) answered.push_back(entry[0].i);
  EXPECT_EQ(answered, (std::vector<int64_t>{0, 1, 2, 4, 5, 7, 8}));

  for (int32_t depth : {-1000000, -1, 0, 1, 2, 2147483647}) {
    uint32_t revision = 0;
    MenuNode root = GetLayout(client_, Name(), 0, depth, &revision);
    EXPECT_EQ(root.children.size(), depth == 0 ? 0u : 9u) << depth;
  }
  for (int32_t parent : {-2147483647 - 1, -1, 10, 2147483647}) {
    uint32_t revision = 7;
    GetLayout(client_, Name(), parent, -1, &revision);
    EXPECT_EQ(revision, 0u) << parent;
  }
  const std::string longText(1 << 20, 'e');
  EXPECT_TRUE(client_
                  .Call(Name(), kMenu, kDbusmenu, "Event", "isvu", 1, longText.c_str(), "s",
                        longText.c_str(), 0u)
                  .ok);
  EXPECT_FALSE(client_.Call(Name(), kMenu, kDbusmenu, "GetProperty", "is", 1, longText.c_str()).ok);
  EXPECT_FALSE(client_
                   .Call(Name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         "ss", "org.kde.StatusNotifierItem", longText.c_str())
                   .ok);

  // A client that leaves before its answers.
  for (int i = 0; i < 20; ++i) {
    BusClient leaving(bus_.Address());
    sd_bus_call_method_async(leaving.Bus(), nullptr, Name().c_str(), kMenu, kDbusmenu, "Event",
                             nullptr, nullptr, "isvu", 9 - 8, "clicked", "i", 0, 0u);
    sd_bus_call_method_async(leaving.Bus(), nullptr, Name().c_str(), kMenu, kDbusmenu, "GetLayout",
                             nullptr, nullptr, "iias", 0, -1, 0);
    sd_bus_flush(leaving.Bus());
  }
  EXPECT_EQ(Layout().children.size(), 9u);
  ExpectCleanQuit();
}

TEST_F(Resilience, FloodsOfClicksAndLayoutsAreAllAnsweredWithBoundedThreads) {
  Start(kTray);
  const auto start = std::chrono::steady_clock::now();
  // Mostly clicks on the status item; every twentieth asks for an opener.
  constexpr int kClicks = 10000;
  CallBurst burst;
  for (int i = 0; i < kClicks; ++i)
    burst.Send(client_, Name(), kMenu, kDbusmenu, "Event", "isvu", i % 20 ? 4 : 1, "clicked", "i",
               0, 0u);
  std::vector<std::unique_ptr<BusClient>> readers;
  for (int c = 0; c < 4; ++c) {
    readers.push_back(std::make_unique<BusClient>(bus_.Address()));
    for (int i = 0; i < 250; ++i)
      burst.Send(*readers.back(), Name(), kMenu, kDbusmenu, "GetLayout", "iias", 0, -1, 0);
  }
  long maxThreads = 0;
  ASSERT_TRUE(burst.WaitAll(120s, [&] { maxThreads = std::max(maxThreads, Status("Threads")); }))
      << burst.Answered();
  // Every call is answered; what finds the click queue full is refused.
  EXPECT_EQ(burst.ErrorsOtherThan("org.freedesktop.DBus.Error.LimitsExceeded"), 0)
      << burst.FirstError();
  // The initial thread, at most 32 click threads at work (and some that
  // finished their last click and are still on their way out), the reaper
  // of finished openers: bounded, where a thread per click would be
  // thousands.
  EXPECT_LE(maxThreads, 2 * 32 + 8 + kExtraThreads) << "threads";
  EXPECT_LT(Status("VmRSS"), 64 * 1024 * kMemoryFactor) << "kB resident";
  // The page opens at most once a second, however many clicks ask.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(opener_.Calls().size() + 0, 1u);
  EXPECT_LE(opener_.Calls().size(), static_cast<size_t>(seconds.count()) + 2);
  ExpectCleanQuit();
}

TEST_F(Resilience, HangingOrCrashingOpenersLeaveNoTrace) {
  WriteFile(opener_.Dir() + "/xdg-open",
            "#!/bin/sh\ncase \"$1\" in\n"
            "  *download*) exec sleep 1000 ;;\n"
            "  *) echo oops >&2; kill -SEGV $$ ;;\nesac\n",
            0755);
  Start(kTray);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Click(1).ok);
    ASSERT_TRUE(Click(7).ok);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The crashed opener is one line; the hanging one none, and the tray
  // never waits for either.
  EXPECT_TRUE(WaitForLog("/?board=tavrin: xdg-open ended by signal 11\n")) << Log();
  EXPECT_EQ(CountInLog(" open "), CountInLog("xdg-open ended by signal 11\n")) << Log();
  EXPECT_EQ(CountInLog("oops"), 0u);
  ExpectCleanQuit();
  // Openers outlive the tray by design, but not the test.
  for (pid_t pid : ProcessesWithEnv("HOME=" + home_.Path())) ::kill(pid, SIGKILL);
}

TEST_F(Resilience, AFullDiskLosesOnlyTheLogLines) {
  // The log leads to a device that is always full.
  env_["XDG_STATE_HOME"] = home_.Sub("state");
  std::filesystem::create_directories(home_.Sub("state/tavrin"));
  std::filesystem::create_symlink("/dev/full", home_.Sub("state/tavrin/tray.log"));
  Start(kTray);
  EXPECT_TRUE(Click(42).ok);  // a line that is lost
  EXPECT_EQ(Layout().children.size(), 9u);
  ExpectCleanQuit();
  EXPECT_EQ(tray_->Stderr(), "");  // set up fine; lost lines are not rerouted
}

TEST_F(Resilience, AFullDiskWhileWritingTheAutostartEntry) {
  // The autostart directory is a small file system, filled up.
  const std::string dir = home_.Sub(".config/autostart");
  std::filesystem::create_directories(dir);
  if (::mount("tavrin-test", dir.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  const std::string entry = dir + "/tavrin-tray.desktop";
  WriteFile(dir + "/filler", std::string(4096, 'x'));
  Start(kTray);
  ASSERT_TRUE(Click(6).ok);
  EXPECT_TRUE(WaitForLog("autostart enable failed: write " + entry + ": No space left on device\n"))
      << Log();
  EXPECT_EQ(Layout().children.at(5).props.at("toggle-state").i, 0);
  // Nothing half-written is left: not the entry, not its temporary file.
  EXPECT_FALSE(Exists(entry));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  ExpectCleanQuit();
}

}  // namespace

namespace {

TEST_F(Resilience, OnlyTheBusSpeaksForTheBus) {
  Start(kTray);
  ASSERT_EQ(watcher_->Registrations().size(), 1u);
  // A peer sends the bus's own signal, as if the watcher had a new owner,
  // straight to the tray, again and again.
  BusClient forger(bus_.Address());
  const std::string tray = client_.NameOwner(Name());
  for (int i = 0; i < 5; ++i) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(forger.Bus(), &m, "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameOwnerChanged"),
              0);
    sd_bus_message_set_destination(m, tray.c_str());
    sd_bus_message_append(m, "sss", "org.kde.StatusNotifierWatcher", ":1.1", ":1.2");
    ASSERT_GE(sd_bus_send(forger.Bus(), m, nullptr), 0);
    sd_bus_message_unref(m);
    std::this_thread::sleep_for(300ms);
  }
  sd_bus_flush(forger.Bus());
  std::this_thread::sleep_for(1200ms);  // past the one-a-second pacing
  EXPECT_EQ(watcher_->Registrations().size(), 1u) << Log();
  // The real signal still works: a new watcher gets the icon.
  watcher_.reset();
  watcher_ = std::make_unique<TestWatcher>(bus_.Address());
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() == 1; }, 5s)) << Log();
}

}  // namespace

namespace {

// A pids cgroup of the test's own, where the tray can be held to a number
// of tasks; empty when this machine can't make one.
class PidsLimit {
 public:
  PidsLimit() {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const std::string dir = std::string(root) + "/tavrin-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      if (Exists(dir + "/pids.max")) {
        dir_ = dir;
        return;
      }
      ::rmdir(dir.c_str());
    }
  }
  // Whatever still runs in the group (a test that failed half-way) ends
  // first: a group with members can't be removed.
  ~PidsLimit() {
    if (dir_.empty()) return;
    WaitUntil([&] {
      std::istringstream procs(ReadFile(dir_ + "/cgroup.procs"));
      bool empty = true;
      for (pid_t pid; procs >> pid; empty = false) ::kill(pid, SIGKILL);
      return empty;
    });
    ::rmdir(dir_.c_str());
  }
  bool Usable() const { return !dir_.empty(); }
  // A launcher that moves the program into the group before it runs.
  std::vector<std::string> Launcher() const {
    return {"/bin/sh", "-c", "echo $$ > " + dir_ + "/cgroup.procs && exec \"$@\"", "sh"};
  }
  void Set(const std::string& max) { WriteFile(dir_ + "/pids.max", max + "\n"); }
  long Current() const { return std::stol(ReadFile(dir_ + "/pids.current")); }

 private:
  std::string dir_;
};

TEST_F(Resilience, QuitNeedsNoThreadOfItsOwn) {
  PidsLimit limit;
  if (!limit.Usable()) GTEST_SKIP() << "no pids cgroup can be made here (needs root and cgroups)";
  launcher_ = limit.Launcher();
  // The leak check at exit needs a thread of its own, which the limit denies.
  env_["ASAN_OPTIONS"] += ":detect_leaks=0";
  Start(kTray);
  // At idle: no task more than the tray has now can be made.
  ASSERT_TRUE(WaitUntil([&] { return Status("Threads") <= 1 + kExtraThreads; })) << Log();
  limit.Set(std::to_string(limit.Current()));
  // An action that needs a thread is refused. A sanitizer's runtime starts
  // and ends threads of its own, so there the limit may leave room.
  Reply support = Click(7);
  if (kExtraThreads == 0) {
    EXPECT_EQ(support.errorName, "org.freedesktop.DBus.Error.LimitsExceeded");
  }
  ExpectCleanQuit();
  EXPECT_EQ(CountInLog("quit requested\n"), 1u) << Log();
}

TEST_F(Resilience, AStartWithNoThreadToSpareEndsWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime makes threads of its own at start";
#endif
  PidsLimit limit;
  if (!limit.Usable()) GTEST_SKIP() << "no pids cgroup can be made here (needs root and cgroups)";
  limit.Set("1");
  launcher_ = limit.Launcher();
  env_.erase("TAVRIN_DISABLE_SENTRY");
  env_["SENTRY_DSN"] = "http://publickey@127.0.0.1:1/42";
  Start(kTray, /*waitReady=*/false);
  auto status = tray_->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(CountInLog("trayicon: failed to start the ready task: "), 1u) << Log();
  EXPECT_EQ(CountInLog("tavrin-tray exiting\n"), 1u) << Log();
  // No crash, so no report.
  EXPECT_FALSE(Exists(home_.Sub(".local/state/tavrin/pending-reports"))) << Log();
}

}  // namespace
