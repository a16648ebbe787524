// The tray in the user's language: gettext's choice from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG, English wherever no catalogue answers, and log
// lines that stay English.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.h"
#include "testing/test_notification_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;

// Runs the built tray program under many language settings and compares what it serves on the bus
// with fixed texts. The fixture compiles German and French locales once for the suite and hands
// their directory to each process it starts. A test fills env_, calls Start, then reads the menu
// through Labels, the log or a notification server. The test build stands in where a test sets
// TAVRIN_TEST_ variables for catalogues, update answers or version. The last test starts no
// process and only searches two text files.
const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;

// The lists follow the menu's order, because whole vectors are compared. The empty strings at
// index 4 and 7 are the separators, which Labels reports as "".
const std::vector<std::string> kEnglish = {"Download Tavrin",
                                           "Check for Updates",
                                           "License and Pricing",
                                           "Status: Linux tray ready",
                                           "",
                                           "Start at login",
                                           "Support",
                                           "",
                                           "Quit Tavrin"};
// "Support" reads the same here as in kEnglish, so that entry cannot tell the two languages apart.
const std::vector<std::string> kGerman = {"Tavrin herunterladen",
                                          "Nach Aktualisierungen suchen",
                                          "Lizenz und Preise",
                                          "Status: bereit unter Linux",
                                          "",
                                          "Bei der Anmeldung starten",
                                          "Support",
                                          "",
                                          "Tavrin beenden"};
const std::vector<std::string> kFrench = {"Télécharger Tavrin",
                                          "Rechercher des mises à jour",
                                          "Licence et tarifs",
                                          "État : prêt sous Linux",
                                          "",
                                          "Lancer à la connexion",
                                          "Assistance",
                                          "",
                                          "Quitter Tavrin"};

// The fixture compiles no Japanese locale. The tests reach these texts through LANGUAGE together
// with C.UTF-8.
const std::vector<std::string> kJapanese = {"Tavrin をダウンロード",
                                            "アップデートを確認",
                                            "ライセンスと価格",
                                            "状態: Linux で準備完了",
                                            "",
                                            "ログイン時に起動",
                                            "サポート",
                                            "",
                                            "Tavrin を終了"};

// German and French locales made for the tests alone (LOCPATH), so the
// machine's own set of locales does not matter.
class Translations : public TrayFixture {
 protected:
  static void SetUpTestSuite() {
    locales_ = new TempDir;
    for (const char* name : {"de_DE", "fr_FR"}) {
      // The output path contains a slash, so localedef writes there and leaves the system's
      // locales alone. The directory must bear the full locale name, such as "de_DE.UTF-8", since
      // setlocale looks it up by that name under LOCPATH.
      CommandResult made =
          RunCommand({"/usr/bin/localedef", "-i", name, "-f", "UTF-8",
                      locales_->Sub(std::string(name) + ".UTF-8")},
                     CurrentEnvironment(), locales_->Path(), std::chrono::seconds(60));
      ASSERT_EQ(made.status.code, 0) << "localedef " << name << ": " << made.err;
    }
  }
  static void TearDownTestSuite() {
    delete locales_;
    locales_ = nullptr;
  }
  // gtest sets up the suite before it constructs the first test, so locales_ is already filled
  // here, and LOCPATH is in place before a test body calls Start.
  Translations() { env_["LOCPATH"] = locales_->Path(); }

  // Fetches the layout anew on each call, so polling it sees a title change. An entry without a
  // label still takes its place as "", which keeps the index equal to the menu position.
  std::vector<std::string> Labels() {
    std::vector<std::string> labels;
    for (const MenuNode& e : Layout().children)
      labels.push_back(e.props.contains("label") ? e.props.at("label").s : "");
    return labels;
  }

  static TempDir* locales_;
};

TempDir* Translations::locales_ = nullptr;

TEST_F(Translations, TheMenuSpeaksTheLanguageGettextChooses) {
  // LC_ALL beats LC_MESSAGES, which beats LANG. LANGUAGE then replaces the language of that
  // locale, unless the locale is plain C. So de_DE with LANGUAGE "nl" gives English and not
  // German, while "fr:de" tries French first.
  struct {
    const char* what;
    std::map<std::string, std::string> env;
    const std::vector<std::string>& labels;
  } cases[] = {
      {"no locale", {}, kEnglish},
      {"C", {{"LANG", "C"}}, kEnglish},
      {"POSIX", {{"LC_ALL", "POSIX"}}, kEnglish},
      {"English", {{"LANG", "en_US.UTF-8"}}, kEnglish},
      {"a language without a catalogue", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "nl"}}, kEnglish},
      {"a locale this machine lacks", {{"LANG", "nl_NL.UTF-8"}}, kEnglish},
      {"an invalid locale", {{"LC_ALL", "de_DE.UTF-8@no/such"}}, kEnglish},
      {"C ignores LANGUAGE", {{"LC_ALL", "C"}, {"LANGUAGE", "de"}}, kEnglish},
      {"LANGUAGE with C.UTF-8", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, kGerman},
      {"Japanese", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "ja"}}, kJapanese},
      {"German", {{"LANG", "de_DE.UTF-8"}}, kGerman},
      {"French messages", {{"LANG", "C"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, kFrench},
      {"LANGUAGE first", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de"}}, kFrench},
      {"LC_ALL over LANG", {{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, kGerman},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // env_ lives on between the cases. Without this, the LC_ALL=C of "C ignores LANGUAGE" would
    // still be set in the next case and turn its German into English.
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env_.erase(name);
    for (const auto& [name, value] : c.env) env_[name] = value;
    // The program picks its language once, so each case needs a new process.
    Start(kTray);
    EXPECT_EQ(Labels(), c.labels);
  }
}

// Zeroes half of the German catalogue and then demands that each label is either the German or the
// English text for its position. A blank label passes only where a separator belongs.
TEST_F(Translations, ADamagedCatalogueFallsBackToEnglishNeverToBlanks) {
  // A catalogue whose second half never reached the disk: gettext answers
  // "" for the messages stored there.
  TempDir catalogues;
  // Cuts the file name off the binary's path: "/b/tavrin-tray" becomes "/b/locale". Working on a
  // copy keeps the build's own catalogues whole for the other tests.
  const std::string built = kTray.substr(0, kTray.rfind('/')) + "/locale";
  std::filesystem::copy(built, catalogues.Path(), std::filesystem::copy_options::recursive);
  const std::string mo = catalogues.Path() + "/de/LC_MESSAGES/tavrin-tray.mo";
  std::string bytes = ReadFile(mo);
  // The file keeps its length, so offsets stored in it still point inside the file. A string in
  // the second half now begins with a zero byte and reads as "".
  std::fill(bytes.begin() + static_cast<long>(bytes.size() / 2), bytes.end(), '\0');
  WriteFile(mo, bytes);
  env_["TAVRIN_TEST_LOCALE_DIR"] = catalogues.Path();
  env_["LANG"] = "de_DE.UTF-8";
  Start(kTestBuild);
  const std::vector<std::string> labels = Labels();
  // The loop below indexes three lists by the same position, so a differing length has to stop the
  // test here.
  ASSERT_EQ(labels.size(), kGerman.size());
  size_t english = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(labels[i] == kGerman[i] || labels[i] == kEnglish[i]) << labels[i];
    // Adds one for each label that is not German. The two separators and "Support" are equal in
    // both lists and never count, which leaves six entries that can show the damage.
    english += labels[i] != kGerman[i];
  }
  EXPECT_GT(english, 0u) << "the damage shows nowhere: the fixture is wrong";
}

TEST_F(Translations, EveryUpdateTitleKeepsTheVersionAndTheLogStaysEnglish) {
  // The handler reads both flags while the test changes them, hence atomics. They are declared
  // before the server so that they outlive it.
  std::atomic<int> status{200};
  std::atomic<bool> newer{true};
  HttpServer release;
  release.Routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // long enough to be seen
    res.status = status;
    res.set_content(newer ? R"({"version":"1.4.0","download_url":"https://dl.example/t"})"
                          : R"({"version":"1.3.8"})",
                    "application/json");
  });
  release.Start();
  // One row per language, with the title of the update entry in each state. The available version
  // appears as in the manifest, "1.4.0", and the running one with its "v", "v1.3.8".
  struct Titles {
    const char* language;
    const char* idle;
    const char* available;
    const char* checking;
    const char* upToDate;
    const char* failed;
    const char* development;
  } languages[] = {
      {"de", "Nach Aktualisierungen suchen", "Aktualisierung 1.4.0 verfügbar",
       "Suche nach Aktualisierungen …", "Aktuell (v1.3.8)",
       "Suche nach Aktualisierungen fehlgeschlagen", "Entwicklerversion"},
      {"ja", "アップデートを確認", "アップデート 1.4.0 があります", "アップデートを確認しています…",
       "最新です (v1.3.8)", "アップデートの確認に失敗しました", "開発版"},
  };
  env_["TAVRIN_TEST_MANIFEST_URL"] = release.URL("/latest.json");
  env_["TAVRIN_TEST_FLASH_MS"] = "60000";
  // C.UTF-8 needs no compiled locale and still lets LANGUAGE choose. Plain C would ignore LANGUAGE
  // and leave every title English.
  env_["LANG"] = "C.UTF-8";
  // Index 1 is the entry with id 2, the same one that Click(2) presses.
  auto entry = [&] { return Labels().at(1); };
  for (const Titles& t : languages) {
    SCOPED_TRACE(t.language);
    env_["LANGUAGE"] = t.language;
    // The previous language's round ends with version "dev" and status 500, so all three settings
    // are put back before the process starts and checks by itself.
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
    status = 200;
    newer = true;
    Start(kTestBuild);
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.available; })) << entry();
    EXPECT_TRUE(WaitForLog("update available: 1.4.0\n")) << Log();

    newer = false;
    Start(kTestBuild);
    // The silent check at start ends quietly; then a click shows each step.
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.idle; })) << entry();
    ASSERT_TRUE(Click(2).ok);
    // The server holds its answer back for a second, and the title must turn up within that time.
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.checking; }, std::chrono::seconds(2)))
        << entry();
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.upToDate; })) << entry();

    status = 500;
    Start(kTestBuild);
    // Waiting for this line first makes sure the check at start is over. It failed without
    // touching the title, and the failure title below therefore belongs to the click.
    EXPECT_TRUE(WaitForLog("update check failed: update check failed: HTTP 500\n")) << Log();
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.idle; })) << entry();
    ASSERT_TRUE(Click(2).ok);
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.failed; })) << entry();

    env_["TAVRIN_TEST_VERSION"] = "dev";
    Start(kTestBuild);
    ASSERT_TRUE(Click(2).ok);
    // The server still answers 500 at this point, so this title does not come from a manifest that
    // was fetched.
    EXPECT_TRUE(WaitUntil([&] { return entry() == t.development; })) << entry();
  }
}

// Takes away both the watcher and DISPLAY, so that the program has nowhere to show its icon and
// sends a desktop notification instead. The notification server is on the bus before the program
// starts.
TEST_F(Translations, TheNoticeWhereNothingShowsTheIconSpeaksGerman) {
  TestNotificationServer server(bus_.Address());
  watcher_.reset();
  env_.erase("DISPLAY");
  env_["TAVRIN_TEST_NOTICE_GRACE_MS"] = "100";
  env_["LANG"] = "de_DE.UTF-8";
  Start(kTestBuild);
  ASSERT_TRUE(WaitUntil([&] { return !server.Shown().empty(); })) << Log();
  const ShownNotice n = server.Shown()[0];
  EXPECT_EQ(n.summary, "Tavrin läuft");
  EXPECT_NE(n.body.find("Infobereich"), std::string::npos) << n.body;
  // Actions are a flat list of key and label in turn. The key "quit" is what comes back on a press
  // and stays untranslated; only the label follows the language.
  EXPECT_EQ(n.actions, (std::vector<std::string>{"quit", "Tavrin beenden"}));
}

TEST(TranslatedFiles, TheLauncherAndTheMetadataCarryEveryLanguage) {
  const std::string launcher = ReadFile(TAVRIN_LAUNCHER);
  const std::string metainfo = ReadFile(TAVRIN_METAINFO);
  for (const char* lang : {"de", "es", "fr", "it", "ja", "pl", "pt_BR", "ru", "zh_CN"}) {
    SCOPED_TRACE(lang);
    // Searches for keys such as "GenericName[pt_BR]=", so a language missing from one key is
    // reported with that key's name.
    for (const char* key : {"Name", "GenericName", "Comment"})
      EXPECT_NE(launcher.find(std::string(key) + "[" + lang + "]="), std::string::npos) << key;
    EXPECT_NE(metainfo.find(std::string("<summary xml:lang=\"") + lang + "\">"), std::string::npos);
  }
  EXPECT_NE(launcher.find("Comment[de]=Tavrin im Infobereich anzeigen"), std::string::npos);
  // The line breaks on both sides pin the whole untranslated line, so neither "GenericName=" nor a
  // longer name can match.
  EXPECT_NE(launcher.find("\nName=Tavrin Tray\n"), std::string::npos);
  EXPECT_NE(metainfo.find("<name xml:lang=\"ja\">Tavrin トレイ</name>"), std::string::npos);
}

}  // namespace
