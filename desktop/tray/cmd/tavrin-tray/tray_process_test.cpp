// The built program on a private bus, driven as a tray host drives it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;

const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
constexpr const char* kMenu = "/StatusNotifierMenu";
constexpr const char* kItem = "/StatusNotifierItem";
constexpr const char* kDbusmenu = "com.canonical.dbusmenu";
constexpr const char* kSNI = "org.kde.StatusNotifierItem";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

class Tray : public TrayFixture {
 protected:
  // The reply carries the value inside a variant, so callers have to Unwrap it before they look at
  // type or content.
  Reply Get(const char* path, const char* interface, const char* property) {
    return client_.Call(Name(), path, kProps, "Get", "ss", interface, property);
  }
  // The opener is a process of its own, so its record can appear after the click was answered. On
  // a timeout this reports a failure but still returns what there is, which may be fewer than n
  // calls; it may also be more.
  std::vector<std::vector<std::string>> WaitForOpens(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return opener_.Calls().size() >= n; })) << Log();
    return opener_.Calls();
  }
  // Clicks entry 9 and waits for the process to end. The status must exist before it is read, must
  // be a normal exit and not a signal, and must carry code 0. A failed ASSERT leaves this helper
  // only; the calling test goes on.
  void QuitAndExpectCleanExit() {
    // The Quit click itself is answered before the connection closes.
    Reply r = Click(9);
    EXPECT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    auto status = tray_->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(CountInLog("tavrin-tray exiting"), 1u) << Log();
  }
};

// For a separator, enabled and checkbox are not compared, because the test leaves the loop as soon
// as it has checked the type.
struct WantEntry {
  int id;
  std::string label;  // empty for a separator
  bool enabled;
  bool checkbox;
};

TEST_F(Tray, RegistersAndServesTheNineEntries) {
  Start(kTray);
  auto regs = watcher_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The program registers with its object path and not with a bus name, so the watcher must take
  // the address from the message's sender. The next check ties that sender to the connection that
  // owns the tray's name.
  EXPECT_EQ(regs[0].argument, "/StatusNotifierItem");
  EXPECT_EQ(regs[0].sender, client_.NameOwner(Name()));

  MenuNode root = Layout();
  EXPECT_EQ(root.id, 0);
  // The root is only a container with id 0; the visible entries are its children, numbered from 1.
  EXPECT_TRUE(root.props.empty());
  const WantEntry want[] = {
      {1, "Download Tavrin", true, false},
      {2, "Check for Updates", true, false},
      {3, "License and Pricing", true, false},
      {4, "Status: Linux tray ready", false, false},
      {5, "", true, false},
      {6, "Start at login", true, true},
      {7, "Support", true, false},
      {8, "", true, false},
      {9, "Quit Tavrin", true, false},
  };
  ASSERT_EQ(root.children.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const MenuNode& e = root.children[i];
    const WantEntry& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(e.id, w.id);
    EXPECT_TRUE(e.children.empty());
    // A separator carries "type" and nothing else. Going on to the checks below would look up a
    // "label" that is not there.
    if (w.label.empty()) {
      ASSERT_EQ(e.props.size(), 1u);
      EXPECT_EQ(e.props.at("type").s, "separator");
      continue;
    }
    ASSERT_EQ(e.props.size(), 4u);
    EXPECT_EQ(e.props.at("label").s, w.label);
    EXPECT_EQ(e.props.at("enabled").i, w.enabled ? 1 : 0);
    // Entries that are no checkbox still send toggle-type, as an empty string. The type checks
    // make sure that the text and the number go out as 's' and 'i'.
    EXPECT_EQ(e.props.at("toggle-type").s, w.checkbox ? "checkmark" : "");
    EXPECT_EQ(e.props.at("toggle-type").type, 's');
    EXPECT_EQ(e.props.at("toggle-state").type, 'i');
    // Zero holds for "Start at login" too: it is switched off at first here.
    EXPECT_EQ(e.props.at("toggle-state").i, 0);
  }
  QuitAndExpectCleanExit();
}

// Reads all properties of the icon and the menu at once, then asks for some of them singly, so
// that GetAll and Get are held to the same answers.
TEST_F(Tray, ItemAndMenuProperties) {
  Start(kTray);
  Reply all = client_.Call(Name(), kItem, kProps, "GetAll", "s", kSNI);
  ASSERT_TRUE(all.ok) << all.errorMessage;
  auto props = all.values[0].Dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : props) keys.push_back(k);
  // The comparison is exact and the names are in alphabetical order, so a new property has to be
  // added here in its sorted place. The count of 16 in the introspection test must then change
  // too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "Category",
                "IconName", "IconPixmap", "IconThemePath", "Id", "ItemIsMenu", "Menu",
                "OverlayIconName", "OverlayIconPixmap", "Status", "Title", "ToolTip", "WindowId"}));
  EXPECT_EQ(props["Id"].s, "tavrin-tray");
  EXPECT_EQ(props["Category"].s, "ApplicationStatus");
  EXPECT_EQ(props["Status"].s, "Active");
  EXPECT_EQ(props["Title"].s, "Tavrin");
  // With no icon name and no theme path, the host has to draw from IconPixmap.
  EXPECT_EQ(props["IconName"].s, "");
  EXPECT_EQ(props["IconThemePath"].s, "");
  EXPECT_EQ(props["ItemIsMenu"].type, 'b');
  // True tells the host that the icon offers only a menu, so a plain click should open it.
  EXPECT_EQ(props["ItemIsMenu"].i, 1);
  EXPECT_EQ(props["Menu"].type, 'o');
  EXPECT_EQ(props["Menu"].s, "/StatusNotifierMenu");

  const BusValue& tip = props["ToolTip"];
  // The structure holds icon name, pixmaps, title and text. The type is asserted first because the
  // lines below index its four parts.
  ASSERT_EQ(tip.contents, "sa(iiay)ss");
  EXPECT_EQ(tip[0].s, "");
  EXPECT_TRUE(tip[1].items.empty());
  EXPECT_EQ(tip[2].s, "Tavrin");
  EXPECT_EQ(tip[3].s, "");

  // Every panel size, so a host picks the nearest instead of scaling 128
  // down; each is width x height pixels of bytes A, R, G, B.
  const BusValue& pixmaps = props["IconPixmap"];
  const std::vector<int64_t> sizes = {16, 22, 24, 32, 48, 64, 128};
  ASSERT_EQ(pixmaps.items.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t n = sizes[i];
    EXPECT_EQ(pixmaps[i][0].i, n);
    EXPECT_EQ(pixmaps[i][1].i, n);
    const auto& data = pixmaps[i][2].items;
    // Four bytes per pixel: size 22 needs 22 * 22 * 4 = 1936. The assert also guards the indexing
    // below.
    ASSERT_EQ(data.size(), static_cast<size_t>(n * n * 4)) << n;
    // A transparent corner; the white bar of the "T" (at 64, 36 of 128).
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(data[k].i, 0) << n;
    // Scales row 36 and column 64 of the 128 drawing down with integer division. For n = 16 that
    // is row 4 and column 8, so the byte offset is (4 * 16 + 8) * 4 = 288. All four bytes are 255
    // there, opaque white.
    const size_t white = static_cast<size_t>((36 * n / 128) * n + 64 * n / 128) * 4;
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(data[white + k].i, 255) << n;
  }

  Reply title = Get(kItem, kSNI, "Title");
  ASSERT_TRUE(title.ok);
  EXPECT_EQ(title.values[0].Unwrap().s, "Tavrin");
  // Every property the introspection promises answers, through Get too.
  const struct {
    const char* name;
    char type;
  } unused[] = {{"OverlayIconName", 's'},     {"AttentionIconName", 's'},
                {"AttentionMovieName", 's'},  {"OverlayIconPixmap", 'a'},
                {"AttentionIconPixmap", 'a'}, {"WindowId", 'i'}};
  // These properties have a type but no content. Text, number and items are all checked as empty,
  // whichever of them the type uses, and the type must be the same through Get and GetAll.
  for (const auto& p : unused) {
    SCOPED_TRACE(p.name);
    Reply r = Get(kItem, kSNI, p.name);
    ASSERT_TRUE(r.ok) << r.errorName;
    const BusValue v = r.values[0].Unwrap();
    EXPECT_EQ(v.type, p.type);
    EXPECT_EQ(v.s, "");
    EXPECT_EQ(v.i, 0);
    EXPECT_TRUE(v.items.empty());
    EXPECT_EQ(props[p.name].type, p.type);
  }
  Reply unknown = Get(kItem, kSNI, "NoSuchProperty");
  EXPECT_EQ(unknown.errorName, "org.freedesktop.DBus.Error.UnknownProperty");
  // The variant is passed as its own signature "s" followed by the value. Title exists, so the
  // refusal is about writing and not about an unknown name.
  Reply set = client_.Call(Name(), kItem, kProps, "Set", "ssv", kSNI, "Title", "s", "x");
  EXPECT_EQ(set.errorName, "org.freedesktop.DBus.Error.PropertyReadOnly");

  Reply menu = client_.Call(Name(), kMenu, kProps, "GetAll", "s", kDbusmenu);
  ASSERT_TRUE(menu.ok);
  auto mp = menu.values[0].Dict();
  ASSERT_EQ(mp.size(), 4u);
  EXPECT_EQ(mp["Version"].type, 'u');
  EXPECT_EQ(mp["Version"].i, 3);  // the dbusmenu protocol, not the revision
  EXPECT_EQ(mp["TextDirection"].s, "ltr");
  EXPECT_EQ(mp["Status"].s, "normal");
  // This one is an array of strings: the element type is "s" and the array is empty.
  EXPECT_EQ(mp["IconThemePath"].contents, "s");
  EXPECT_TRUE(mp["IconThemePath"].items.empty());
}

TEST_F(Tray, IntrospectionParsesWithTheFullMemberLists) {
  Start(kTray);
  // The numbers are methods, signals and properties of each object's own interface. They have to
  // move together with the program: the 16 and the 4 are the same counts that GetAll gives in the
  // test above.
  struct {
    const char* path;
    const char* interface;
    int methods, signals, properties;
  } objects[] = {{kItem, kSNI, 5, 7, 16}, {kMenu, kDbusmenu, 7, 3, 4}};
  for (const auto& o : objects) {
    Reply r = client_.Call(Name(), o.path, "org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_TRUE(r.ok) << r.errorMessage;
    WriteFile(home_.Sub("introspect.xml"), r.values[0].s);
    // GLib's own parser reads the data as a host would.
    CommandResult parsed = RunPython(
        "import sys\nfrom gi.repository import Gio\n"
        "node = Gio.DBusNodeInfo.new_for_xml(open(sys.argv[1]).read())\n"
        "for i in node.interfaces:\n"
        "    print(i.name, len(i.methods), len(i.signals), len(i.properties),"
        " all(p.flags == Gio.DBusPropertyInfoFlags.READABLE for p in i.properties))\n",
        {home_.Sub("introspect.xml")}, home_.Path());
    ASSERT_EQ(parsed.status.code, 0) << parsed.err;
    // The whole output is compared, so the order of the interfaces counts: the object's own first,
    // then the two standard ones. The icon's first line reads "org.kde.StatusNotifierItem 5 7 16
    // True". The final True means every property is read-only, and it also holds for an interface
    // with none.
    EXPECT_EQ(parsed.out, fmt::format("{} {} {} {} True\n"
                                      "org.freedesktop.DBus.Properties 3 1 0 True\n"
                                      "org.freedesktop.DBus.Introspectable 1 0 0 True\n",
                                      o.interface, o.methods, o.signals, o.properties));
  }
}

TEST_F(Tray, PageItemsOpenTheirAddresses) {
  Start(kTray);
  for (int id : {1, 3, 7}) ASSERT_TRUE(Click(id).ok);
  auto calls = WaitForOpens(3);
  std::vector<std::string> urls;
  for (const auto& c : calls) {
    // The opener gets the address as its single argument, with "?" and "=" intact.
    ASSERT_EQ(c.size(), 1u);
    urls.push_back(c[0]);
  }
  // Three openers run side by side and may record their calls in any order, so the addresses are
  // sorted before the comparison.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://feedback.tavrin.example/?board=tavrin",
                                            "https://www.tavrin.example/download",
                                            "https://www.tavrin.example/pay/yearly?source=tray"}));
  // The opener's own output never reaches the program's streams.
  EXPECT_EQ(tray_->Stdout(), "");
  EXPECT_EQ(Log().find("opener"), std::string::npos) << Log();
}

TEST_F(Tray, EventGroupRunsEachClickInTurn) {
  Start(kTray);
  sd_bus_message* m = client_.NewCall(Name(), kMenu, kDbusmenu, "EventGroup");
  // Each element is id, event name, a variant with event data, and a timestamp. The variant is
  // written as its signature and value, here "s" and "".
  sd_bus_message_open_container(m, 'a', "(isvu)");
  for (int id : {1, 7}) sd_bus_message_append(m, "(isvu)", id, "clicked", "s", "", 0u);
  // Entry 3 opens a page when clicked. Hovering must not, which is why two opened pages are
  // expected from three events.
  sd_bus_message_append(m, "(isvu)", 3, "hovered", "s", "", 0u);
  sd_bus_message_close_container(m);
  Reply r = client_.Send(m);
  ASSERT_TRUE(r.ok) << r.errorMessage;
  ASSERT_EQ(r.values.size(), 1u);
  // The reply lists the ids that were not found. All three exist, so it is an empty array of
  // integers.
  EXPECT_EQ(r.values[0].contents, "i");
  EXPECT_TRUE(r.values[0].items.empty());
  auto calls = WaitForOpens(2);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Tray, ClicksOnEntriesWithoutItemsLogOneLineEach) {
  Start(kTray);
  // The root, both separators, an id beyond the menu and a negative one. The call itself succeeds
  // each time; only the log tells that nothing was there to click.
  for (int id : {0, 5, 8, 42, -3}) {
    Reply r = Click(id);
    EXPECT_TRUE(r.ok) << r.errorMessage;
    EXPECT_TRUE(WaitForLog(fmt::format("no menu item with id {}\n", id))) << Log();
  }
  // Taken once all five lines have arrived, so any line added later comes from the events below.
  const std::string before = Log();
  // The status item has no action; other events and a differently cased
  // "clicked" do nothing.
  EXPECT_TRUE(Click(4).ok);
  // These go to entry 1, which opens a page on a real click. An event mistaken for a click would
  // therefore show up in the opener's calls.
  for (const char* event : {"hovered", "opened", "closed", "Clicked"}) {
    Reply r = client_.Call(Name(), kMenu, kDbusmenu, "Event", "isvu", 1, event, "i", 0, 0u);
    EXPECT_TRUE(r.ok) << event;
  }
  EXPECT_TRUE(Layout().children.size() == 9);  // still serving after all of it
  EXPECT_EQ(Log(), before);
  EXPECT_TRUE(opener_.Calls().empty());
}

// Walks through the menu's read methods with known, unknown and root ids. Some answer an unknown
// id by leaving it out or with an empty node, others with an error, and the test fixes which does
// which.
TEST_F(Tray, MenuQueries) {
  Start(kTray);
  // The arguments are a counted list of ids, 2, 5 and 77, then a counted list of names with only
  // "label". Id 77 does not exist and is left out, so two entries come back.
  Reply group =
      client_.Call(Name(), kMenu, kDbusmenu, "GetGroupProperties", "aias", 3, 2, 5, 77, 1, "label");
  ASSERT_TRUE(group.ok) << group.errorMessage;
  const auto& entries = group.values[0].items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][0].i, 2);
  EXPECT_EQ(entries[0][1].Dict().at("label").s, "Check for Updates");
  EXPECT_EQ(entries[0][1].Dict().size(), 4u);  // every property, whatever was asked
  EXPECT_EQ(entries[1][0].i, 5);
  EXPECT_EQ(entries[1][1].Dict().at("type").s, "separator");

  // The root answers with no properties in its place.
  Reply root = client_.Call(Name(), kMenu, kDbusmenu, "GetGroupProperties", "aias", 2, 0, 9, 0);
  ASSERT_TRUE(root.ok);
  ASSERT_EQ(root.values[0].items.size(), 2u);
  EXPECT_EQ(root.values[0][0][0].i, 0);
  EXPECT_TRUE(root.values[0][0][1].items.empty());
  EXPECT_EQ(root.values[0][1][0].i, 9);

  uint32_t revision = 0;
  // An unknown parent is no error: the answer is an empty node with id 0 and revision 0. A real
  // layout has a revision of at least 1, so a caller can tell the two apart.
  MenuNode missing = GetLayout(client_, Name(), 99, -1, &revision);
  EXPECT_EQ(revision, 0u);
  EXPECT_EQ(missing.id, 0);
  EXPECT_TRUE(missing.props.empty());
  EXPECT_TRUE(missing.children.empty());

  // The depth argument limits the descent: 0 gives the node alone, 1 its direct children, and -1
  // has no limit.
  MenuNode shallow = GetLayout(client_, Name(), 0, 0, &revision);
  EXPECT_GE(revision, 1u);
  EXPECT_TRUE(shallow.children.empty());
  EXPECT_EQ(GetLayout(client_, Name(), 0, 1).children.size(), 9u);

  // With an entry as the parent, that entry is itself the top node of the answer.
  MenuNode entry = GetLayout(client_, Name(), 3, -1);
  EXPECT_EQ(entry.id, 3);
  EXPECT_EQ(entry.props.at("label").s, "License and Pricing");
  EXPECT_TRUE(entry.children.empty());

  Reply label = client_.Call(Name(), kMenu, kDbusmenu, "GetProperty", "is", 4, "enabled");
  ASSERT_TRUE(label.ok);
  EXPECT_EQ(label.values[0].Unwrap().type, 'b');
  EXPECT_EQ(label.values[0].Unwrap().i, 0);
  // Unlike GetGroupProperties, a single lookup fails with an error, both for a property the entry
  // does not have and for an id that does not exist.
  EXPECT_FALSE(client_.Call(Name(), kMenu, kDbusmenu, "GetProperty", "is", 4, "visible").ok);
  EXPECT_FALSE(client_.Call(Name(), kMenu, kDbusmenu, "GetProperty", "is", 42, "label").ok);

  Reply show = client_.Call(Name(), kMenu, kDbusmenu, "AboutToShow", "i", 3);
  ASSERT_TRUE(show.ok);
  EXPECT_EQ(show.values[0].type, 'b');
  // False tells the host that its copy of the menu is still good and need not be fetched again
  // before it opens.
  EXPECT_EQ(show.values[0].i, 0);
  Reply showGroup = client_.Call(Name(), kMenu, kDbusmenu, "AboutToShowGroup", "ai", 2, 1, 2);
  ASSERT_TRUE(showGroup.ok);
  // Two lists come back: the ids that need an update and the ids that were not found. Both are
  // empty for entries 1 and 2.
  ASSERT_EQ(showGroup.values.size(), 2u);
  EXPECT_TRUE(showGroup.values[0].items.empty());
  EXPECT_TRUE(showGroup.values[1].items.empty());
}

TEST_F(Tray, WithoutADisplayIconMethodsAnswerUnknownMethodAndStartNothing) {
  for (const char* session : {"no display", "Wayland only"}) {
    SCOPED_TRACE(session);
    // env_ keeps its value between rounds, so the round without this variable has to come first.
    if (std::string(session) == "Wayland only") env_["WAYLAND_DISPLAY"] = "wayland-0";
    Start(kTray);
    for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
      Reply r = client_.Call(Name(), kItem, kSNI, method, "ii", 10, 10);
      // The methods are refused by name as if they did not exist, although their arguments are
      // right. The exact error name and text are pinned because a host sees both.
      EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.UnknownMethod") << method;
      EXPECT_EQ(r.errorMessage, "Unknown / invalid method") << method;
    }
    Reply scroll = client_.Call(Name(), kItem, kSNI, "Scroll", "is", 1, "vertical");
    EXPECT_EQ(scroll.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_TRUE(opener_.Calls().empty());
    // The process must have no children either, so no helper was started for any of the four
    // calls.
    EXPECT_TRUE(ChildrenOf(tray_->Pid()).empty());
  }
}

// Hands the program a token, opens three pages and looks at the environment each opener received:
// the first gets the token, the second gets none, and the third gets none after a row of refused
// tokens.
TEST_F(Tray, AnActivationTokenGoesToTheNextOpenerOnce) {
  // A token the tray itself was started with is stale for any later page.
  env_["XDG_ACTIVATION_TOKEN"] = "stale-from-the-launcher";
  env_["DESKTOP_STARTUP_ID"] = "stale-from-the-launcher";
  Start(kTray);
  const std::string token = "token-5f2c9a_TIME1234";
  auto provide = [&](const std::string& t) {
    return client_.Call(Name(), kItem, kSNI, "ProvideXdgActivationToken", "s", t.c_str());
  };
  // A variable that is not set shows up in the record as its bare name, without "=" and a value.
  const std::vector<std::string> none = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
  ASSERT_TRUE(provide(token).ok);
  ASSERT_TRUE(Click(1).ok);
  ASSERT_TRUE(WaitUntil([&] { return opener_.Tokens().size() == 1; }));
  // Both variables carry the new token, so the stale values from the launcher are replaced and not
  // passed along.
  EXPECT_EQ(opener_.Tokens()[0], (std::vector<std::string>{"XDG_ACTIVATION_TOKEN=" + token,
                                                           "DESKTOP_STARTUP_ID=" + token}));
  // Used once: the next page gets neither.
  ASSERT_TRUE(Click(3).ok);
  ASSERT_TRUE(WaitUntil([&] { return opener_.Tokens().size() == 2; }));
  // Neither the used token nor the stale launcher values may come back here.
  EXPECT_EQ(opener_.Tokens()[1], none);
  // What no host sends is refused, and not kept.
  for (const std::string& bad : {std::string(300, 't'), std::string("tok\x01en"),
                                 std::string("tok\xc3\xa9n"), std::string()}) {
    // Tried in turn: 300 characters, a control character, a letter outside ASCII, and nothing at
    // all. The accented letter is valid UTF-8, so the bus carries it and the program itself has to
    // turn it down.
    Reply r = provide(bad);
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.InvalidArgs") << bad;
  }
  ASSERT_TRUE(Click(7).ok);
  ASSERT_TRUE(WaitUntil([&] { return opener_.Tokens().size() == 3; }));
  EXPECT_EQ(opener_.Tokens()[2], none);
  // The token must not appear in the log, either when it arrives or when it is used.
  EXPECT_EQ(CountInLog(token), 0u) << Log();
}

// Sends wrong arguments to each listed method and then wrong names at each level of an address.
// The program has to answer each with the fitting error, and afterwards still serve the menu and
// quit normally.
TEST_F(Tray, BadCallsGetErrorsAndTheProgramKeepsServing) {
  Start(kTray);
  struct {
    const char* path;
    const char* interface;
    const char* member;
  } calls[] = {
      {kMenu, kDbusmenu, "GetLayout"},
      {kMenu, kDbusmenu, "GetGroupProperties"},
      {kMenu, kDbusmenu, "GetProperty"},
      {kMenu, kDbusmenu, "Event"},
      {kMenu, kDbusmenu, "EventGroup"},
      {kMenu, kDbusmenu, "AboutToShow"},
      {kMenu, kDbusmenu, "AboutToShowGroup"},
      {kMenu, kProps, "Get"},
      {kMenu, kProps, "GetAll"},
      {kItem, kProps, "Get"},
      {kItem, kProps, "Set"},
  };
  for (const auto& c : calls) {
    // A single unsigned number where every method expects something else.
    Reply r = client_.Call(Name(), c.path, c.interface, c.member, "u", 7u);
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.InvalidArgs") << c.member;
  }
  // An unknown member and an unknown interface in the call's header both count as an unknown
  // method. An unknown interface given as an argument to Get is UnknownInterface, and a path with
  // no object is UnknownObject.
  EXPECT_EQ(client_.Call(Name(), kMenu, kDbusmenu, "Nope").errorName,
            "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(client_.Call(Name(), kMenu, "org.example.Nope", "GetLayout").errorName,
            "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(client_.Call(Name(), kItem, kProps, "Get", "ss", "org.example.Nope", "Id").errorName,
            "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(client_.Call(Name(), "/Elsewhere", kDbusmenu, "GetLayout", "iias", 0, -1, 0).errorName,
            "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(Layout().children.size(), 9u);
  QuitAndExpectCleanExit();
}

TEST_F(Tray, RevisionsAreAnnouncedInOrder) {
  // Recording starts before the program does, so the announcements made during its start are not
  // missed.
  client_.RecordSignals();
  Start(kTray);
  uint32_t revision = 0;
  Layout(&revision);
  // The announcements of the revision just served may still be on their way.
  EXPECT_TRUE(revision == 1 || client_.PumpUntil([&](const std::vector<Signal>& signals) {
    // Revision 1 is the first layout and is not announced, so the wait is skipped for it. If
    // Layout returned 3, this pumps until a LayoutUpdated carrying 3 has arrived.
    for (const Signal& s : signals)
      if (s.member == "LayoutUpdated" && s.values[0].i == revision) return true;
    return false;
  }));
  // A new revision (entries added) comes as LayoutUpdated, one above the
  // last, and GetLayout serves the last one; property changes come as
  // ItemsPropertiesUpdated; the Version property never changes.
  uint32_t last = 1;
  for (const Signal& s : client_.Pump(std::chrono::milliseconds(0))) {
    // The icon's own signals are of no interest here.
    if (s.path != kMenu) continue;
    if (s.member == "LayoutUpdated") {
      // Starting from 1, the announced numbers must be 2, 3 and so on, with no gap and no repeat.
      // The second value, 0, names the root: the whole menu is to be read again.
      EXPECT_EQ(s.values[0].i, last + 1);
      EXPECT_EQ(s.values[1].i, 0);
      last = static_cast<uint32_t>(s.values[0].i);
    } else if (s.member != "ItemsPropertiesUpdated") {
      ADD_FAILURE() << "unexpected signal " << s.member;
    }
  }
  EXPECT_EQ(revision, last);
}

TEST_F(Tray, TwoQuitClicksInOneCallCountOnceAndGiveOneExit) {
  Start(kTray);
  sd_bus_message* m = client_.NewCall(Name(), kMenu, kDbusmenu, "EventGroup");
  // An array of two elements, each a click on entry 9 with an integer variant of 0 and timestamp
  // 0. The call must still be answered although its first click already asks the program to quit.
  sd_bus_message_append(m, "a(isvu)", 2, 9, "clicked", "i", 0, 0u, 9, "clicked", "i", 0, 0u);
  EXPECT_TRUE(client_.Send(m).ok);
  auto status = tray_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // The second click finds the quit already under way and adds no line of its own.
  EXPECT_EQ(CountInLog("quit requested"), 1u) << Log();
  EXPECT_EQ(CountInLog("tavrin-tray exiting"), 1u) << Log();
  // The bus name goes with the connection.
  EXPECT_EQ(client_.NameOwner(Name()), "");
}

TEST_F(Tray, LogOrderFromStartToExit) {
  Start(kTray);
  QuitAndExpectCleanExit();
  std::string log = Log();
  auto start = log.find("tavrin-tray dev starting on linux/amd64\n");
  auto quit = log.find("quit requested\n");
  auto exiting = log.find("tavrin-tray exiting\n");
  ASSERT_NE(start, std::string::npos) << log;
  // A line that is not found gives npos, the largest value. A missing quit line therefore fails
  // the second comparison, and the helper has already counted the exiting line.
  EXPECT_LT(start, quit);
  EXPECT_LT(quit, exiting);
  // Each line begins with date and time. The fraction of six digits is optional, so both forms of
  // the stamp pass.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(
               "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})? tavrin-tray dev starting")))
      << log;
}

TEST_F(Tray, WithoutAWatcherItRunsAndServesTheMenu) {
  // The watcher leaves the bus before the program starts, so the very first registration already
  // fails.
  watcher_.reset();
  Start(kTray);
  // The text ends with the colon, since the reason after it comes from the bus and is not pinned.
  ASSERT_TRUE(
      WaitForLog("failed to register our icon with the notifier watcher (maybe no tray is "
                 "running?): "))
      << Log();
  std::string log = Log();
  EXPECT_LT(log.find("starting on"), log.find("failed to register"));
  EXPECT_EQ(CountInLog("failed to register"), 1u);
  // The menu does not depend on the watcher: a client that knows the bus name can still read it.
  EXPECT_EQ(Layout().children.size(), 9u);
  EXPECT_TRUE(tray_->Running());
}

TEST_F(Tray, ARefusingWatcherIsLogged) {
  // Assignment would build the new watcher before it destroys the old one, and both would be on
  // the bus at once. The reset ends the old one first.
  watcher_.reset();
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Refuse);
  Start(kTray);
  EXPECT_TRUE(WaitForLog("(maybe no tray is running?): refused by test")) << Log();
  EXPECT_TRUE(tray_->Running());
}

TEST_F(Tray, WithoutASessionBusItLogsAndEnds) {
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.Sub("no-bus-here");
  // The program never gets onto a bus here, so waiting for it to be ready would be in vain.
  Start(kTray, /*waitReady=*/false);
  auto status = tray_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);  // a failed start, unlike a quit
  EXPECT_EQ(CountInLog("failed to connect to the session bus"), 1u) << Log();
  // The closing line is written after a failed start as well.
  EXPECT_EQ(CountInLog("tavrin-tray exiting"), 1u) << Log();
}

TEST_F(Tray, MissingOpenerIsOneLogLinePerClick) {
  // One directory that does not exist and one that exists without an opener: the search has to
  // pass over both. It is set before Start, as the program searches its own PATH.
  env_["PATH"] = "/nonexistent:" + home_.Path();
  Start(kTray);
  // The click is answered as a success even though no page can open; the failure appears only in
  // the log, with the full address.
  ASSERT_TRUE(Click(1).ok);
  ASSERT_TRUE(Click(3).ok);
  EXPECT_TRUE(
      WaitForLog("open https://www.tavrin.example/download failed: exec: \"xdg-open\": "
                 "executable file not found in $PATH\n"))
      << Log();
  EXPECT_TRUE(
      WaitForLog("open https://www.tavrin.example/pay/yearly?source=tray failed: exec: "
                 "\"xdg-open\": executable file not found in $PATH\n"))
      << Log();
  // A match only through a relative PATH entry is refused too.
  QuitAndExpectCleanExit();
}

TEST_F(Tray, OpenerFoundOnlyRelativeIsRefused) {
  env_["PATH"] = ".";
  Start(kTray);
  // The program's working directory is the test's; put an opener there.
  std::filesystem::copy_file(opener_.Dir() + "/xdg-open", "xdg-open",
                             std::filesystem::copy_options::overwrite_existing);
  // An opener now exists, but it can be reached only through ".". The message differs from the one
  // for a missing opener, so the log tells the two cases apart.
  ASSERT_TRUE(Click(7).ok);
  EXPECT_TRUE(
      WaitForLog("open https://feedback.tavrin.example/?board=tavrin failed: exec: "
                 "\"xdg-open\": cannot run executable found relative to current "
                 "directory\n"))
      << Log();
  std::filesystem::remove("xdg-open");
  EXPECT_TRUE(opener_.Calls().empty());
}

// Three clients send 300 calls each without waiting for answers in between, 900 in all. Every call
// must be answered without an error, and the program must still quit normally.
TEST_F(Tray, ManyConcurrentCallsFromSeveralClientsAreAllAnswered) {
  Start(kTray);
  std::vector<std::unique_ptr<BusClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<BusClient>(bus_.Address()));
  CallBurst burst;
  for (auto& c : clients) {
    for (int i = 0; i < 300; ++i) {
      // The remainder picks the call, so each client sends 100 of each kind. The single clicks go
      // to entry 4, which has no action; the groups also click entry 2, so update checks are asked
      // for while layouts are being read.
      if (i % 3 == 0)
        burst.Send(*c, Name(), kMenu, kDbusmenu, "GetLayout", "iias", 0, -1, 0);
      else if (i % 3 == 1)
        burst.Send(*c, Name(), kMenu, kDbusmenu, "Event", "isvu", 4, "clicked", "i", 0, 0u);
      else
        burst.Send(*c, Name(), kMenu, kDbusmenu, "EventGroup", "a(isvu)", 2, 4, "clicked", "i", 0,
                   0u, 2, "clicked", "i", 0, 0u);
    }
  }
  ASSERT_TRUE(burst.WaitAll(std::chrono::seconds(60))) << burst.Answered();
  EXPECT_EQ(burst.Errors(), 0) << burst.FirstError();
  QuitAndExpectCleanExit();
}

TEST_F(Tray, DbusmenuDumperReadsTheMenu) {
  // Debian's libdbusmenu tools, an independent client of the menu.
  const std::string dumper = "/usr/libexec/dbusmenu-dumper";
  // A missing tool fails the test and does not skip it, so a machine without it cannot pass
  // unnoticed.
  ASSERT_TRUE(std::filesystem::exists(dumper)) << "install libdbusmenu-tools";
  Start(kTray);
  auto env = CurrentEnvironment();
  // The dumper must join the private bus; with the inherited address it would look for the tray on
  // another one.
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_.Address();
  CommandResult r = RunCommand(
      {dumper, "--dbus-name=" + Name(), "--dbus-object=/StatusNotifierMenu"}, env, home_.Path());
  ASSERT_EQ(r.status.code, 0) << r.err;
  for (const char* label : {"Download Tavrin", "Check for Updates", "License and Pricing",
                            "Status: Linux tray ready", "Start at login", "Support", "Quit Tavrin"})
    EXPECT_NE(r.out.find(label), std::string::npos) << label << "\n" << r.out;
}

// Runs the binaries with different switches and checks exit code and both output streams. The bus
// address points to a socket that does not exist, so a run that gets past the switches fails at
// once and is easy to tell from one that stopped there.
TEST(Entry, VersionAndCommandLine) {
  TempDir home;
  auto env = CurrentEnvironment();
  env["HOME"] = home.Path();
  // Without this variable the state directory falls back to .local/state under HOME, which is
  // where the log is read from below.
  env.erase("XDG_STATE_HOME");
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.Sub("none");

  CommandResult dev = RunCommand({kTray, "-version"}, env, home.Path());
  EXPECT_EQ(dev.status.code, 0);
  EXPECT_EQ(dev.out, "tavrin-tray dev\n");
  EXPECT_EQ(dev.err, "");

  env["TAVRIN_TEST_VERSION"] = "v1.3.8";
  for (const char* arg : {"-version", "--version", "-version=true"}) {
    CommandResult r = RunCommand({kTestBuild, arg}, env, home.Path());
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, "tavrin-tray v1.3.8\n");
    EXPECT_EQ(r.err, "");
  }
  // The text is compared byte for byte, tabs included, and starts with the program's path as it
  // was called.
  const std::string usage = "Usage of " + kTestBuild +
                            ":\n  -status\n    \tprint what can show the icon, and exit\n"
                            "  -version\n    \tprint version and exit\n";
  CommandResult help = RunCommand({kTestBuild, "-h"}, env, home.Path());
  // Asking for help counts as success, yet the text goes to the error stream and standard output
  // stays empty.
  EXPECT_EQ(help.status.code, 0);
  EXPECT_EQ(help.err, usage);
  EXPECT_EQ(help.out, "");
  CommandResult undefined = RunCommand({kTestBuild, "-verbose", "-version"}, env, home.Path());
  // Reading stops at the first unknown switch, so the valid -version after it prints nothing.
  // Wrong switches give code 2, which sets them apart from the 1 of a failed start.
  EXPECT_EQ(undefined.status.code, 2);
  EXPECT_EQ(undefined.err, "flag provided but not defined: -verbose\n" + usage);
  EXPECT_EQ(undefined.out, "");
  CommandResult malformed = RunCommand({kTestBuild, "-version=maybe"}, env, home.Path());
  EXPECT_EQ(malformed.status.code, 2);
  EXPECT_EQ(malformed.err, "invalid boolean value \"maybe\" for -version: parse error\n" + usage);

  // Nothing of the above wrote a file.
  EXPECT_TRUE(std::filesystem::is_empty(home.Path()) ||
              std::all_of(std::filesystem::directory_iterator(home.Path()),
                          std::filesystem::directory_iterator(), [](const auto& e) {
                            // Only names that begin with "proc" are let through. A ".local"
                            // directory would mean that one of the runs above had written its log.
                            return e.path().filename().string().starts_with("proc");
                          }));

  // -version=false and a non-switch before -version both start the program
  // (which fails here, without a session bus).
  const std::string log = home.Path() + "/.local/state/tavrin/tray.log";
  // In the second call, "run" ends the reading of switches, so the -version after it has no
  // effect.
  for (std::vector<std::string> args : {std::vector<std::string>{kTestBuild, "-version=false"},
                                        std::vector<std::string>{kTestBuild, "run", "-version"}}) {
    CommandResult r = RunCommand(args, env, home.Path());
    EXPECT_EQ(r.status.code, 1);  // no session bus
    EXPECT_EQ(r.out, "");
    // Only the beginning is checked, as the reason for the failure follows it.
    EXPECT_TRUE(r.err.starts_with("tavrin-tray: no session bus: ")) << r.err;
  }
  std::string text = ReadFile(log);
  size_t starts = 0;
  // Counts the start lines by searching again one character past each hit. Two are expected, one
  // for each run, so the second run must add to the log and not replace it.
  for (size_t p = text.find("tavrin-tray v1.3.8 starting on linux/amd64"); p != std::string::npos;
       p = text.find("tavrin-tray v1.3.8 starting on linux/amd64", p + 1))
    ++starts;
  EXPECT_EQ(starts, 2u) << text;
}

}  // namespace
