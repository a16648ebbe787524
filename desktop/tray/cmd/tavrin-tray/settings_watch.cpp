// The tray's settings: read at start, watched while it runs (inotify on the
// two folders, on the tray's loop: no wake-up while nothing changes), and
// applied as they change, without a restart.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "observability/sentry.h"
#include "osutil/osutil.h"
#include "program.h"
#include "settings/settings.h"
#include "tasks/tasks.h"

namespace program {

namespace {

struct State {
  std::mutex reading;  // held through a whole reading, so readings apply in order
  std::mutex mu;       // guards current: never held while a file is read
  settings::Settings current;
  std::map<std::string, std::string> said;  // each file's fault last logged; under reading
};

State& state() {
  static auto* s = new State;
  return *s;
}

const char* onOff(bool on) { return on ? "on" : "off"; }

// One line per fault, once while the file says the same.
void logFaults(State& s, const std::vector<settings::Fault>& faults) {
  std::map<std::string, std::string> now;
  for (const settings::Fault& f : faults) {
    now[f.Path] = f.What;
    auto it = s.said.find(f.Path);
    if (it == s.said.end() || it->second != f.What)
      logger::Log("settings: {}: {}", logger::Clip(f.Path), logger::Clip(f.What));
  }
  s.said = std::move(now);
}

// Reads both files and applies what differs from before (at start, from
// the defaults: what is off): the checks scheduled or cancelled, the crash
// reports wanted or not, and pending ones deleted when not wanted at start.
void apply(bool atStart) {
  State& s = state();
  std::lock_guard reading(s.reading);
  std::vector<settings::Fault> faults;
  const settings::Settings now = settings::Load(settings::UserFile(), policyFile(), faults);
  logFaults(s, faults);
  settings::Settings old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.current, now);
  }
  if (now.AutomaticUpdates.Value != old.AutomaticUpdates.Value) {
    logger::Log("settings: automatic update checks {} ({})", onOff(now.AutomaticUpdates.Value),
                logger::Clip(now.AutomaticUpdates.From));
    // At start onReady leaves the checks out; later they are scheduled or
    // cancelled here.
    if (!atStart && now.AutomaticUpdates.Value) scheduleDailyCheck();
    if (!atStart && !now.AutomaticUpdates.Value)
      trayicon::SetWakeUp(std::chrono::milliseconds(0), nullptr);
  }
  if (now.SendCrashReports.Value != old.SendCrashReports.Value) {
    logger::Log("settings: crash reports {} ({})", onOff(now.SendCrashReports.Value),
                logger::Clip(now.SendCrashReports.From));
    observability::SetReportsWanted(now.SendCrashReports.Value);
    if (atStart) observability::DropPendingReports();
  }
}

// What the loop watches: each file's folder, or while it is missing, the
// nearest folder above it that exists, for the next folder on the way.
class Watcher {
 public:
  Watcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  int Fd() const { return fd_; }

  void Add(const std::string& file) {
    if (fd_ < 0 || file.empty()) return;
    const size_t slash = file.rfind('/');
    folders_.push_back({.dir = slash == 0 ? "/" : file.substr(0, slash),
                        .file = file.substr(slash + 1)});
    watch(folders_.back());
  }

  // Reads what happened; true when a settings file may have changed.
  bool Changed() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    ssize_t n = 0;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        const std::string name = e->len > 0 ? e->name : "";
        for (Folder& f : folders_) {
          if (e->wd == f.wd) {
            if (name == f.file) changed = true;
            // The folder itself went: the way to it is watched again.
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
              f.wd = -1;
              changed = true;
              watch(f);
            }
          } else if (e->wd == f.aboveWd && name == f.awaited) {
            changed = true;
            watch(f);
          }
        }
      }
    }
    return changed;
  }

 private:
  struct Folder {
    std::string dir, file;
    int wd = -1;
    int aboveWd = -1;     // the nearest folder above that exists, while dir does not
    std::string awaited;  // the name of the next folder on the way there
  };

  void watch(Folder& f) {
    release(std::exchange(f.aboveWd, -1), f);
    release(std::exchange(f.wd, -1), f);
    f.wd = ::inotify_add_watch(fd_, f.dir.c_str(),
                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                   IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR);
    if (f.wd >= 0) return;
    for (std::string above = f.dir; above != "/";) {
      const size_t slash = above.rfind('/');
      f.awaited = above.substr(slash + 1);
      above = slash == 0 ? "/" : above.substr(0, slash);
      f.aboveWd = ::inotify_add_watch(fd_, above.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
      if (f.aboveWd >= 0) return;
    }
  }
  // A watch no other folder uses any more goes.
  void release(int wd, const Folder& from) {
    if (wd < 0) return;
    for (const Folder& other : folders_)
      if (&other != &from && (other.wd == wd || other.aboveWd == wd)) return;
    ::inotify_rm_watch(fd_, wd);
  }

  int fd_;
  std::vector<Folder> folders_;
};

}  // namespace

void loadSettings() { apply(true); }

bool automaticUpdates() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.current.AutomaticUpdates.Value;
}

bool sendCrashReports() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.current.SendCrashReports.Value;
}

void watchSettings() {
  static auto* watcher = new Watcher;
  watcher->Add(settings::UserFile());
  watcher->Add(policyFile());
  if (watcher->Fd() < 0) return;
  trayicon::WatchOnLoop(watcher->Fd(), [] {
    if (watcher->Changed()) tasks::Go("tray-settings", [] { apply(false); });
  });
}

}  // namespace program
