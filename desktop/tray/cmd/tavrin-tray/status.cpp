// "tavrin-tray -status": what can show the icon, in lines a user can paste
// into a bug report. It only reads: it takes no bus name, registers nothing
// and starts no tray. It ends within 10 s whatever its peers do: each line
// is printed as soon as it is known, and a peer that does not answer in
// time is said to have not answered.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "osutil/fd.h"
#include "osutil/osutil.h"
#include "osutil/spawn.h"
#include "program.h"
#include "settings/settings.h"
#include "updater/signature.h"

namespace program {

namespace {

using Clock = std::chrono::steady_clock;

// All of it ends within this; one question waits this long at most.
constexpr std::chrono::milliseconds kBudget{9000};
constexpr std::chrono::milliseconds kLongestWait{2000};
constexpr const char* kNoAnswer = "did not answer";
constexpr const char* kAppIndicatorExtensions[] = {"appindicatorsupport@rgcjonas.gmail.com",
                                                   "ubuntu-appindicators@ubuntu.com"};

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// One line of the answer, out at once: a caller reading a pipe sees what is
// known even when a later peer holds the rest.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// The time a question may still take.
class Deadline {
 public:
  Deadline() : end_(Clock::now() + kBudget) {}
  std::chrono::milliseconds Wait() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
  }

 private:
  const Clock::time_point end_;
};

// A reply, or why there is none: silent when the peer did not answer in time.
struct Answer {
  Message reply;
  bool silent = false;
  explicit operator bool() const { return reply != nullptr; }
};

class Asker {
 public:
  Asker(sd_bus* bus, const Deadline& deadline) : bus_(bus), deadline_(deadline) {}

  template <typename... Args>
  Answer Call(const char* destination, const char* path, const char* interface,
              const char* member, const char* types, Args... args) {
    const auto wait = deadline_.Wait();
    if (wait.count() == 0) return Answer{nullptr, true};
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, destination, path, interface, member) < 0)
      return {};
    const Message call(raw);
    if (types != nullptr && *types != '\0' && sd_bus_message_append(raw, types, args...) < 0)
      return {};
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus_, raw, static_cast<uint64_t>(wait.count()) * 1000, &error, &reply);
    sd_bus_error_free(&error);
    if (r < 0) return Answer{nullptr, r == -ETIMEDOUT};
    return Answer{Message(reply)};
  }

  // A question to the bus itself; once the bus has not answered, no more.
  template <typename... Args>
  Answer AskBus(const char* member, const char* types, Args... args) {
    if (busSilent_) return Answer{nullptr, true};
    Answer a = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    member, types, args...);
    busSilent_ = a.silent;
    return a;
  }
  bool BusSilent() const { return busSilent_; }

 private:
  sd_bus* bus_;
  const Deadline& deadline_;
  bool busSilent_ = false;
};

std::string nameOwner(Asker& ask, const char* name) {
  Answer a = ask.AskBus("GetNameOwner", "s", name);
  const char* owner = nullptr;
  return a && sd_bus_message_read(a.reply.get(), "s", &owner) >= 0 ? owner : "";
}

uint32_t pidOf(Asker& ask, const char* name) {
  Answer a = ask.AskBus("GetConnectionUnixProcessID", "s", name);
  uint32_t pid = 0;
  if (!a || sd_bus_message_read(a.reply.get(), "u", &pid) < 0) return 0;
  return pid;
}

// A peer as the bus names it, and its program where the bus says which.
std::string peer(Asker& ask, const std::string& name) {
  const uint32_t pid = pidOf(ask, name.c_str());
  std::string comm;
  if (pid != 0) {
    const osutil::Fd fd(::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[64];
    const ssize_t n = fd.valid() ? ::read(fd.get(), buffer, sizeof buffer) : -1;
    if (n > 0) comm.assign(buffer, static_cast<size_t>(n) - (buffer[n - 1] == '\n' ? 1 : 0));
  }
  return comm.empty() ? name : fmt::format("{} ({})", name, logger::Escape(comm));
}

Answer property(Asker& ask, const std::string& owner, const char* path, const char* interface,
                const char* name, const char* type) {
  Answer a = ask.Call(owner.c_str(), path, "org.freedesktop.DBus.Properties", "Get", "ss",
                      interface, name);
  if (a && sd_bus_message_enter_container(a.reply.get(), 'v', type) < 0) a.reply.reset();
  return a;
}

std::vector<std::string> readStrings(sd_bus_message* m) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return out;
  const char* s = nullptr;
  while (sd_bus_message_read(m, "s", &s) > 0) out.emplace_back(s);
  return out;
}

// Waits for the connection's greeting: a bus that takes the connection but
// never answers (a stopped daemon) would hold the start for 90 s.
int connect(sd_bus** bus, const Deadline& deadline) {
  int r = sd_bus_open_user(bus);
  while (r >= 0 && (r = sd_bus_is_ready(*bus)) == 0) {
    const auto wait = deadline.Wait();
    if (wait.count() == 0) return -ETIMEDOUT;
    if ((r = sd_bus_process(*bus, nullptr)) > 0) continue;
    if (r >= 0) r = sd_bus_wait(*bus, static_cast<uint64_t>(wait.count()) * 1000);
  }
  return r < 0 ? r : 0;
}

void trayLines(Asker& ask, uint32_t& trayPid, std::string& trayUnique) {
  trayUnique = nameOwner(ask, kInstanceName);
  if (ask.BusSilent()) return;
  trayPid = trayUnique.empty() ? 0 : pidOf(ask, kInstanceName);
  if (trayUnique.empty())
    say("tavrin-tray: not running\n");
  else
    say("tavrin-tray: running (pid {})\n", trayPid);
}

void watcherLines(Asker& ask, uint32_t trayPid, const std::string& trayUnique) {
  const std::string watcher = nameOwner(ask, "org.kde.StatusNotifierWatcher");
  if (ask.BusSilent()) return;
  if (watcher.empty()) {
    say("StatusNotifier watcher: none\n");
    return;
  }
  const char* path = "/StatusNotifierWatcher";
  const char* interface = "org.kde.StatusNotifierWatcher";
  std::string host = "unknown whether a host is registered";
  int registered = 0;
  Answer m = property(ask, watcher, path, interface, "IsStatusNotifierHostRegistered", "b");
  if (m && sd_bus_message_read(m.reply.get(), "b", &registered) >= 0)
    host = registered ? "a host is registered" : "no host is registered";
  else if (m.silent)
    host = kNoAnswer;
  say("StatusNotifier watcher: {}, {}\n", peer(ask, watcher), host);
  if (trayPid == 0 || m.silent) return;
  Answer items = property(ask, watcher, path, interface, "RegisteredStatusNotifierItems", "as");
  if (!items) {
    say("our icon: unknown whether it is registered with the watcher\n");
    return;
  }
  // Watchers list an item by the bus name it registered under or its
  // connection's, with or without its path.
  const std::string byName = fmt::format("org.kde.StatusNotifierItem-{}-1", trayPid);
  const std::vector<std::string> listed = readStrings(items.reply.get());
  const bool ours = std::any_of(listed.begin(), listed.end(), [&](const std::string& item) {
    const std::string service = item.substr(0, item.find('/'));
    return service == byName || service == trayUnique;
  });
  say("our icon: {} with the watcher\n", ours ? "registered" : "not registered");
}

// What the XEmbed side prints of the screen's tray manager: "" when it
// failed, nullopt when it did not answer in time (a stopped X server).
std::optional<std::string> askManager(const Deadline& deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  osutil::Fd ours(fds[0]), theirs(fds[1]);
  const std::string side = xembedHelper();
  auto pid = osutil::Spawn(side, {side, "--manager"}, {.Out = theirs.get()});
  theirs.reset();
  if (!pid) return "";
  std::string out;
  bool silent = false;
  for (;;) {
    const auto wait = deadline.Wait();
    pollfd fd{ours.get(), POLLIN, 0};
    const int ready = wait.count() == 0 ? 0 : ::poll(&fd, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      silent = true;
      break;
    }
    char buffer[64];
    const ssize_t n = ::read(ours.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > 256) break;
  }
  if (silent) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (silent) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The XEmbed side knows X; the tray itself never loads it.
void xembedLine(const Deadline& deadline) {
  const std::string display = osutil::Getenv("DISPLAY");
  if (display.empty()) {
    say("XEmbed tray manager: no X display\n");
    return;
  }
  const std::optional<std::string> manager = askManager(deadline);
  say("XEmbed tray manager on {}: {}\n", logger::Escape(logger::Clip(display)),
      !manager             ? std::string(kNoAnswer)
      : manager->empty()   ? std::string("display not reachable")
                           : logger::Escape(*manager));
}

void gnomeLine(Asker& ask) {
  if (nameOwner(ask, "org.gnome.Shell").empty()) return;
  for (const char* uuid : kAppIndicatorExtensions) {
    Answer info = ask.Call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                           "GetExtensionInfo", "s", uuid);
    if (info.silent) {
      say("GNOME Shell AppIndicator extension: the shell {}\n", kNoAnswer);
      return;
    }
    if (!info || sd_bus_message_enter_container(info.reply.get(), 'a', "{sv}") < 0) continue;
    sd_bus_message* m = info.reply.get();
    std::optional<double> state;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      double value = 0;
      if (std::strcmp(key, "state") == 0 && sd_bus_message_read(m, "v", "d", &value) >= 0)
        state = value;
      else
        sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    if (!state) continue;  // an empty answer: not installed
    const int s = static_cast<int>(*state);
    const char* said = s == 1   ? "enabled"
                       : s == 2 ? "disabled"
                       : s == 3 ? "enabled but failed to run (error)"
                       : s == 4 ? "out of date"
                       : s == 6 ? "disabled"
                                : "in an unknown state";
    say("GNOME Shell AppIndicator extension: {} {}\n", uuid, said);
    return;
  }
  say("GNOME Shell AppIndicator extension: not installed "
      "(Debian package gnome-shell-extension-appindicator)\n");
}

void notificationLine(Asker& ask) {
  const char* name = "org.freedesktop.Notifications";
  const char* path = "/org/freedesktop/Notifications";
  const std::string owner = nameOwner(ask, name);
  if (ask.BusSilent()) return;
  if (owner.empty()) {
    say("notification server: none\n");
    return;
  }
  Answer info = ask.Call(name, path, name, "GetServerInformation", "");
  if (info.silent) {
    say("notification server: {}, {}\n", peer(ask, owner), kNoAnswer);
    return;
  }
  const char *server = "?", *vendor = "?", *version = "?", *protocol = "?";
  if (info) sd_bus_message_read(info.reply.get(), "ssss", &server, &vendor, &version, &protocol);
  std::string capabilities;
  if (Answer caps = ask.Call(name, path, name, "GetCapabilities", "")) {
    for (const std::string& c : readStrings(caps.reply.get()))
      capabilities += (capabilities.empty() ? "" : ", ") + c;
  }
  say("notification server: {} {} ({}), capabilities: {}\n",
      logger::Escape(logger::Clip(server, 64)), logger::Escape(logger::Clip(version, 64)),
      logger::Escape(logger::Clip(vendor, 64)),
      logger::Escape(logger::Clip(capabilities.empty() ? "none" : capabilities)));
}

// The settings in effect and where each comes from; the faults of their
// files.
void settingsLines() {
  std::vector<settings::Fault> faults;
  const settings::Settings s = settings::Load(settings::UserFile(), policyFile(), faults);
  const auto value = [](bool on) { return on ? "true" : "false"; };
  say("[Updates] Automatic={} ({})\n", value(s.AutomaticUpdates.Value),
      logger::Escape(logger::Clip(s.AutomaticUpdates.From)));
  // The environment's switch wins over the files.
  if (osutil::Getenv("TAVRIN_DISABLE_SENTRY") == "1")
    say("[CrashReports] Send=false (TAVRIN_DISABLE_SENTRY=1)\n");
  else
    say("[CrashReports] Send={} ({})\n", value(s.SendCrashReports.Value),
        logger::Escape(logger::Clip(s.SendCrashReports.From)));
  for (const settings::Fault& f : faults)
    say("settings file {}: {}\n", logger::Escape(logger::Clip(f.Path)),
        logger::Escape(logger::Clip(f.What)));
}

// Whether the release manifest's signature is checked, and by which keys.
void signatureLine() {
  auto keys = updater::ParseTrustedKeys(manifestKeys());
  if (!keys) {
    say("manifest signatures: {}\n", keys.error().Message());
  } else if (keys->empty()) {
    say("manifest signatures: not checked (no key built in)\n");
  } else {
    std::string ids;
    for (const updater::MinisignKey& key : *keys)
      ids += (ids.empty() ? "" : ", ") + updater::KeyIDText(key.ID);
    say("manifest signatures: checked, {} {}\n", keys->size() == 1 ? "key" : "keys", ids);
  }
}

}  // namespace

int printStatus() {
  const Deadline deadline;
  say("tavrin-tray {}\n", version());
  settingsLines();
  signatureLine();
  sd_bus* raw = nullptr;
  const int r = connect(&raw, deadline);
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  if (r < 0) {
    if (r == -ETIMEDOUT)
      say("session bus: {}\n", kNoAnswer);
    else
      say("session bus: none ({})\n", std::strerror(-r));
    xembedLine(deadline);
    return 0;
  }
  Asker ask(raw, deadline);
  uint32_t trayPid = 0;
  std::string trayUnique;
  trayLines(ask, trayPid, trayUnique);
  watcherLines(ask, trayPid, trayUnique);
  if (ask.BusSilent()) say("session bus: {}\n", kNoAnswer);
  xembedLine(deadline);
  if (ask.BusSilent()) return 0;
  gnomeLine(ask);
  notificationLine(ask);
  return 0;
}

}  // namespace program
