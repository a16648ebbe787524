// The "Start at login" checkbox of the built program, clicked over the bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;

// The path of the built program, set by the build.
const std::string kTray = TAVRIN_TRAY_BINARY;

// The whole file is compared, so a changed key, order or line end in the written entry fails the
// tests.
std::string entryFor(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Tavrin\nComment=Start Tavrin tray at login\n"
         "Exec=\"" +
         exec + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

class Autostart : public TrayFixture {
 protected:
  std::string Entry() const { return home_.Path() + "/.config/autostart/tavrin-tray.desktop"; }
  // The checkbox is found by position here, the sixth child, but clicked by its id 6 below; a
  // change in the menu's order has to be followed in both.
  int64_t ToggleState() { return Layout().children.at(5).props.at("toggle-state").i; }
};

TEST_F(Autostart, ClicksWriteAndRemoveTheEntryAndMoveTheCheckMark) {
  client_.RecordSignals();
  Start(kTray);
  EXPECT_EQ(ToggleState(), 0);
  EXPECT_EQ(Layout().children.at(5).props.at("toggle-type").s, "checkmark");
  uint32_t before = 0;
  Layout(&before);
  client_.ClearSignals();

  ASSERT_TRUE(Click(6).ok);
  EXPECT_EQ(ReadFile(Entry()), entryFor(std::filesystem::canonical(kTray)));
  uint32_t after = 0;
  // Reads the mark and the revision from one reply, so they belong together.
  EXPECT_EQ(GetLayout(client_, Name(), 0, -1, &after).children.at(5).props.at("toggle-state").i, 1);
  // A property change: announced for the checkbox alone, the layout's
  // revision stays.
  EXPECT_EQ(after, before);
  EXPECT_TRUE(client_.PumpUntil([&](const std::vector<Signal>& signals) {
    for (const Signal& s : signals) {
      if (s.member != "ItemsPropertiesUpdated") continue;
      // Each entry pairs an item id with its changed properties; other updates may come first, so
      // the search goes on until item 6 reports 1.
      for (const BusValue& entry : s.values[0].items)
        if (entry[0].i == 6 && entry[1].Dict().at("toggle-state").i == 1) return true;
    }
    return false;
  }));
  CommandResult valid =
      RunCommand({"/usr/bin/desktop-file-validate", Entry()}, CurrentEnvironment(), home_.Path());
  EXPECT_EQ(valid.status.code, 0) << valid.out;

  ASSERT_TRUE(Click(6).ok);
  EXPECT_FALSE(Exists(Entry()));
  EXPECT_EQ(ToggleState(), 0);
  // The success lines say "start at login", so a count of 0 means that no probe, enable or disable
  // failure was logged.
  EXPECT_EQ(CountInLog(" autostart"), 0u) << Log();  // the watcher's program may say it
}

// The file's presence decides the mark, not its content: an entry that says enabled=false still
// starts as checked. The first click removes it and the second writes the full text.
TEST_F(Autostart, AHandEditedEntryStartsCheckedThenGoesThenComesBack) {
  std::filesystem::create_directories(home_.Path() + "/.config/autostart");
  WriteFile(Entry(), "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
  Start(kTray);
  EXPECT_EQ(ToggleState(), 1);
  ASSERT_TRUE(Click(6).ok);
  EXPECT_FALSE(Exists(Entry()));
  ASSERT_TRUE(Click(6).ok);
  EXPECT_EQ(ReadFile(Entry()), entryFor(std::filesystem::canonical(kTray)));
  EXPECT_EQ(ToggleState(), 1);
}

// The failed probe counts as off, so the click tries to enable. That fails too, and toggleOnce
// returns before it sets the mark.
TEST_F(Autostart, AFileInPlaceOfTheDirectory) {
  std::filesystem::create_directories(home_.Path() + "/.config");
  WriteFile(home_.Path() + "/.config/autostart", "in the way");
  Start(kTray);
  EXPECT_TRUE(WaitForLog("autostart probe failed: open " + Entry() + ": Not a directory\n"))
      << Log();
  EXPECT_EQ(ToggleState(), 0);
  ASSERT_TRUE(Click(6).ok);
  EXPECT_TRUE(WaitForLog("autostart enable failed: mkdir " + home_.Path() +
                         "/.config/autostart: Not a directory\n"))
      << Log();
  EXPECT_EQ(ToggleState(), 0);
}

// Anything at the entry's path counts as enabled, even a directory. The failed removal leaves the
// mark at 1, so the second click tries to disable again rather than enable.
TEST_F(Autostart, AFullDirectoryAtTheEntryCantBeRemoved) {
  std::filesystem::create_directories(Entry() + "/inside");
  Start(kTray);
  EXPECT_EQ(ToggleState(), 1);
  ASSERT_TRUE(Click(6).ok);
  EXPECT_TRUE(WaitForLog("autostart disable failed: remove " + Entry() + ": Directory not empty\n"))
      << Log();
  EXPECT_EQ(ToggleState(), 1);
  std::filesystem::remove(Entry() + "/inside");
  ASSERT_TRUE(Click(6).ok);  // an empty directory goes
  EXPECT_FALSE(Exists(Entry()));
  EXPECT_EQ(ToggleState(), 0);
}

TEST_F(Autostart, StartedThroughALinkTheEntryNamesTheTarget) {
  const std::string link = home_.Sub("launcher");
  std::filesystem::create_symlink(kTray, link);
  Start(link);
  ASSERT_TRUE(Click(6).ok);
  // The entry holds the resolved path, so login doesn't depend on the link staying in place.
  EXPECT_EQ(ReadFile(Entry()), entryFor(std::filesystem::canonical(kTray)));
}

TEST_F(Autostart, InTheTempDirALinkAtTheEntrysNameIsRefused) {
  TempDir tmp;
  // With an empty HOME the entry goes directly into the temporary directory.
  env_["HOME"] = "";
  env_["TMPDIR"] = tmp.Path();
  std::filesystem::create_symlink(tmp.Sub("planted"), tmp.Sub("tavrin-tray.desktop"));
  Start(kTray);
  const std::string refused =
      "autostart entry " + tmp.Sub("tavrin-tray.desktop") + " is not a regular file\n";
  EXPECT_TRUE(WaitForLog("autostart probe failed: " + refused)) << Log();
  EXPECT_EQ(ToggleState(), 0);
  ASSERT_TRUE(Click(6).ok);
  EXPECT_TRUE(WaitForLog("autostart enable failed: " + refused)) << Log();
  // The link's target doesn't exist; writing through the link would have created it.
  EXPECT_FALSE(Exists(tmp.Sub("planted")));
  EXPECT_EQ(ToggleState(), 0);
}

TEST_F(Autostart, AnUnwritableDirectoryLeavesTheMarkAlone) {
  // Root isn't held back by permission bits, so the failure needs a process of another user, and
  // only root can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // The program runs as nobody in a home that stays root's.
  ::chmod(home_.Path().c_str(), 0755);
  std::filesystem::create_directories(home_.Path() + "/.config/autostart");
  launcher_ = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  Start(kTray);
  ASSERT_TRUE(Click(6).ok);
  EXPECT_TRUE(WaitForLog("autostart enable failed: create a file in " + home_.Path() +
                         "/.config/autostart: Permission denied\n"))
      << Log();
  EXPECT_EQ(ToggleState(), 0);
}

TEST_F(Autostart, ConcurrentClicksKeepTheMarkTrueToTheFile) {
  Start(kTray);
  // The clicks are sent without waiting for each answer, so they can overlap in toggleAutostart,
  // which counts those that come while one is handled.
  CallBurst burst;
  for (int i = 0; i < 25; ++i)
    burst.Send(client_, Name(), "/StatusNotifierMenu", "com.canonical.dbusmenu", "Event", "isvu", 6,
               "clicked", "i", 0, 0u);
  ASSERT_TRUE(burst.WaitAll(std::chrono::seconds(30)));
  EXPECT_EQ(burst.Errors(), 0) << burst.FirstError();
  // An odd number of clicks, each whole: checked, with the entry written.
  EXPECT_EQ(ToggleState(), 1);
  EXPECT_TRUE(Exists(Entry()));
}

}  // namespace
