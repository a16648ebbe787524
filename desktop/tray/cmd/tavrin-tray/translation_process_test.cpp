// The tray in the user's language: gettext's choice from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG, English wherever no catalogue answers, and log
// lines that stay English.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/http_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;

const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;

const std::vector<std::string> kEnglish = {"Download Tavrin",
                                           "Check for Updates",
                                           "License and Pricing",
                                           "Status: Linux tray ready",
                                           "",
                                           "Start at login",
                                           "Support",
                                           "",
                                           "Quit Tavrin"};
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

// German and French locales made for the tests alone (LOCPATH), so the
// machine's own set of locales does not matter.
class Translations : public TrayFixture {
 protected:
  static void SetUpTestSuite() {
    locales_ = new TempDir;
    for (const char* name : {"de_DE", "fr_FR"}) {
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
  Translations() { env_["LOCPATH"] = locales_->Path(); }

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
      {"German", {{"LANG", "de_DE.UTF-8"}}, kGerman},
      {"French messages", {{"LANG", "C"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, kFrench},
      {"LANGUAGE first", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de"}}, kFrench},
      {"LC_ALL over LANG", {{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, kGerman},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env_.erase(name);
    for (const auto& [name, value] : c.env) env_[name] = value;
    Start(kTray);
    EXPECT_EQ(Labels(), c.labels);
  }
}

TEST_F(Translations, UpdateTitlesKeepTheVersionAndTheLogStaysEnglish) {
  HttpServer release;
  release.Routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.4.0","download_url":"https://dl.example/t"})",
                    "application/json");
  });
  release.Start();
  env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
  env_["TAVRIN_TEST_MANIFEST_URL"] = release.URL("/latest.json");
  env_["LANG"] = "de_DE.UTF-8";
  Start(kTestBuild);
  EXPECT_TRUE(WaitUntil([&] { return Labels().at(1) == "Aktualisierung 1.4.0 verfügbar"; }))
      << Labels().at(1);
  EXPECT_TRUE(WaitForLog("update available: 1.4.0\n")) << Log();
  EXPECT_NE(Log().find("starting on linux/amd64"), std::string::npos);
  EXPECT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  EXPECT_EQ(CountInLog("quit requested\n"), 1u);
}

TEST(TranslatedFiles, TheLauncherAndTheMetadataCarryEveryLanguage) {
  const std::string launcher = ReadFile(TAVRIN_LAUNCHER);
  const std::string metainfo = ReadFile(TAVRIN_METAINFO);
  for (const char* lang : {"de", "es", "fr", "it", "ja", "pl", "pt_BR", "ru", "zh_CN"}) {
    SCOPED_TRACE(lang);
    for (const char* key : {"Name", "GenericName", "Comment"})
      EXPECT_NE(launcher.find(std::string(key) + "[" + lang + "]="), std::string::npos) << key;
    EXPECT_NE(metainfo.find(std::string("<summary xml:lang=\"") + lang + "\">"), std::string::npos);
  }
  EXPECT_NE(launcher.find("Comment[de]=Tavrin im Infobereich anzeigen"), std::string::npos);
  EXPECT_NE(launcher.find("\nName=Tavrin Tray\n"), std::string::npos);
  EXPECT_NE(metainfo.find("<name xml:lang=\"ja\">Tavrin トレイ</name>"), std::string::npos);
}

}  // namespace
