#include "testing/tray_fixture.h"

#include <fmt/format.h>

#include <filesystem>

namespace testing_support {

TrayFixture::TrayFixture()
    : watcher_(std::make_unique<TestWatcher>(bus_.Address())), client_(bus_.Address()) {
  env_ = {
      {"DBUS_SESSION_BUS_ADDRESS", bus_.Address()},
      {"HOME", home_.Path()},
      {"PATH", opener_.Dir() + ":/usr/bin:/bin"},
      {"TMPDIR", home_.Path()},
      {"TAVRIN_DISABLE_SENTRY", "1"},
  };
  // Sanitizer builds need their options in the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env_[name] = v;
}

void TrayFixture::Start(const std::string& binary, bool waitReady, std::vector<std::string> args) {
  // One copy runs per session: the one before must have let go of the name.
  tray_.reset();
  ASSERT_TRUE(WaitUntil([&] { return client_.NameOwner(kInstanceName).empty(); }))
      << "an earlier copy still holds " << kInstanceName;
  args.insert(args.begin(), binary);
  args.insert(args.begin(), launcher_.begin(), launcher_.end());
  const size_t registered = watcher_ ? watcher_->Registrations().size() : 0;
  tray_ = std::make_unique<Process>(args, env_, home_.Path());
  if (!waitReady) return;
  bool ready = WaitUntil([&] {
    if (!tray_->Running()) return true;
    if (client_.NameOwner(Name()).empty()) return false;
    Reply r = client_.Call(Name(), "/StatusNotifierMenu", "com.canonical.dbusmenu", "GetLayout",
                           "iias", 0, -1, 0);
    return r.ok && ToMenuNode(r.values[1]).children.size() == 9;
  });
  ASSERT_TRUE(ready && tray_->Running()) << "the tray did not come up:\n" << Log();
  // The click actions are attached after the last entry appears: wait until
  // the ready callback has returned.
  ASSERT_TRUE(WaitUntil([&] { return !HasThreadNamed(tray_->Pid(), "tray-ready"); }))
      << "the ready callback did not return";
  // The registration is sent as the menu goes on the bus: the watcher has
  // it soon after.
  if (watcher_) {
    ASSERT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() > registered; }))
        << "the tray did not register with the watcher:\n"
        << Log();
  }
}

std::string TrayFixture::Name() const {
  return fmt::format("org.kde.StatusNotifierItem-{}-1", tray_->Pid());
}

std::string TrayFixture::Log() const {
  std::string log = tray_ ? tray_->Stderr() : "";
  // Where the program puts its log for the environment it was given.
  auto value = [&](const char* name) {
    auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
  };
  std::string file =
      !value("XDG_STATE_HOME").empty() ? value("XDG_STATE_HOME") + "/tavrin/tray.log"
      : !value("HOME").empty()
          ? value("HOME") + "/.local/state/tavrin/tray.log"
          : (value("TMPDIR").empty() ? "/tmp" : value("TMPDIR")) + "/tavrin/tray.log";
  if (Exists(file)) log += ReadFile(file);
  return log;
}

size_t TrayFixture::CountInLog(const std::string& text) const {
  std::string log = Log();
  size_t count = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
    ++count;
  return count;
}

bool TrayFixture::WaitForLog(const std::string& text, size_t times,
                             std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return CountInLog(text) >= times; }, timeout);
}

Reply TrayFixture::Click(int32_t id) {
  return client_.Call(Name(), "/StatusNotifierMenu", "com.canonical.dbusmenu", "Event", "isvu", id,
                      "clicked", "i", 0, 0u);
}

MenuNode TrayFixture::Layout(uint32_t* revision) {
  return GetLayout(client_, Name(), 0, -1, revision);
}

std::string TrayFixture::PendingDir() const {
  return home_.Sub(".local/state/tavrin/pending-reports");
}

size_t TrayFixture::PendingCount() const {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(PendingDir(), ec))
    n += e.is_regular_file();
  return n;
}

}  // namespace testing_support
