// "tavrin-tray -status": what can show the icon, in lines a user can paste
// into a bug report. It only reads: it takes no bus name, registers nothing
// and starts no tray.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "osutil/fd.h"
#include "osutil/osutil.h"
#include "osutil/spawn.h"
#include "program.h"

namespace program {

namespace {

constexpr uint64_t kCallTimeoutUsec = 2'000'000;
constexpr const char* kAppIndicatorExtensions[] = {"appindicatorsupport@rgcjonas.gmail.com",
                                                   "ubuntu-appindicators@ubuntu.com"};

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A call's reply, or null when it failed.
template <typename... Args>
Message call(sd_bus* bus, const char* destination, const char* path, const char* interface,
             const char* member, const char* types, Args... args) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, destination, path, interface, member, nullptr, &reply, types,
                         args...) < 0)
    return nullptr;
  return Message(reply);
}

std::string nameOwner(sd_bus* bus, const char* name) {
  Message reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetNameOwner", "s", name);
  const char* owner = nullptr;
  return reply && sd_bus_message_read(reply.get(), "s", &owner) >= 0 ? owner : "";
}

uint32_t pidOf(sd_bus* bus, const char* name) {
  Message reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", "s", name);
  uint32_t pid = 0;
  if (!reply || sd_bus_message_read(reply.get(), "u", &pid) < 0) return 0;
  return pid;
}

// A peer as the bus names it, and its program where the bus says which.
std::string peer(sd_bus* bus, const std::string& name) {
  const uint32_t pid = pidOf(bus, name.c_str());
  std::string comm;
  if (pid != 0) {
    const osutil::Fd fd(::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[64];
    const ssize_t n = fd.valid() ? ::read(fd.get(), buffer, sizeof buffer) : -1;
    if (n > 0) comm.assign(buffer, static_cast<size_t>(n) - (buffer[n - 1] == '\n' ? 1 : 0));
  }
  return comm.empty() ? name : fmt::format("{} ({})", name, logger::Escape(comm));
}

Message property(sd_bus* bus, const std::string& owner, const char* path, const char* interface,
                 const char* name, const char* type) {
  Message reply = call(bus, owner.c_str(), path, "org.freedesktop.DBus.Properties", "Get", "ss",
                       interface, name);
  if (!reply || sd_bus_message_enter_container(reply.get(), 'v', type) < 0) return nullptr;
  return reply;
}

std::vector<std::string> readStrings(sd_bus_message* m) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return out;
  const char* s = nullptr;
  while (sd_bus_message_read(m, "s", &s) > 0) out.emplace_back(s);
  return out;
}

void watcherLines(sd_bus* bus, uint32_t trayPid, const std::string& trayUnique) {
  const std::string watcher = nameOwner(bus, "org.kde.StatusNotifierWatcher");
  if (watcher.empty()) {
    fmt::print("StatusNotifier watcher: none\n");
    return;
  }
  const char* path = "/StatusNotifierWatcher";
  const char* interface = "org.kde.StatusNotifierWatcher";
  std::string host = "unknown whether a host is registered";
  int registered = 0;
  if (Message m = property(bus, watcher, path, interface, "IsStatusNotifierHostRegistered", "b");
      m && sd_bus_message_read(m.get(), "b", &registered) >= 0)
    host = registered ? "a host is registered" : "no host is registered";
  fmt::print("StatusNotifier watcher: {}, {}\n", peer(bus, watcher), host);
  if (trayPid == 0) return;
  Message items = property(bus, watcher, path, interface, "RegisteredStatusNotifierItems", "as");
  if (!items) {
    fmt::print("our icon: unknown whether it is registered with the watcher\n");
    return;
  }
  // Watchers list an item by the bus name it registered under or its
  // connection's, with or without its path.
  const std::string byName = fmt::format("org.kde.StatusNotifierItem-{}-1", trayPid);
  const std::vector<std::string> listed = readStrings(items.get());
  const bool ours = std::any_of(listed.begin(), listed.end(), [&](const std::string& item) {
    const std::string service = item.substr(0, item.find('/'));
    return service == byName || service == trayUnique;
  });
  fmt::print("our icon: {} with the watcher\n", ours ? "registered" : "not registered");
}

// The XEmbed side knows X; the tray itself never loads it.
void xembedLine() {
  const std::string display = osutil::Getenv("DISPLAY");
  if (display.empty()) {
    fmt::print("XEmbed tray manager: no X display\n");
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  osutil::Fd ours(fds[0]), theirs(fds[1]);
  const std::string side = xembedHelper();
  auto pid = osutil::Spawn(side, {side, "--manager"}, {.Out = theirs.get()});
  theirs.reset();
  std::string out;
  if (pid) {
    char buffer[64];
    ssize_t n = 0;
    while (out.size() < 256 &&
           ((n = ::read(ours.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  fmt::print("XEmbed tray manager on {}: {}\n", logger::Escape(logger::Clip(display)),
             out.empty() ? "display not reachable" : logger::Escape(out));
}

void gnomeLine(sd_bus* bus) {
  if (nameOwner(bus, "org.gnome.Shell").empty()) return;
  for (const char* uuid : kAppIndicatorExtensions) {
    Message info = call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                        "GetExtensionInfo", "s", uuid);
    if (!info || sd_bus_message_enter_container(info.get(), 'a', "{sv}") < 0) continue;
    std::optional<double> state;
    while (sd_bus_message_enter_container(info.get(), 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(info.get(), "s", &key);
      double value = 0;
      if (std::strcmp(key, "state") == 0 && sd_bus_message_read(info.get(), "v", "d", &value) >= 0)
        state = value;
      else
        sd_bus_message_skip(info.get(), "v");
      sd_bus_message_exit_container(info.get());
    }
    if (!state) continue;  // an empty answer: not installed
    const int s = static_cast<int>(*state);
    const char* said = s == 1   ? "enabled"
                       : s == 2 ? "disabled"
                       : s == 3 ? "enabled but failed to run (error)"
                       : s == 4 ? "out of date"
                       : s == 6 ? "disabled"
                                : "in an unknown state";
    fmt::print("GNOME Shell AppIndicator extension: {} {}\n", uuid, said);
    return;
  }
  fmt::print(
      "GNOME Shell AppIndicator extension: not installed "
      "(Debian package gnome-shell-extension-appindicator)\n");
}

void notificationLine(sd_bus* bus) {
  const char* name = "org.freedesktop.Notifications";
  const char* path = "/org/freedesktop/Notifications";
  if (nameOwner(bus, name).empty()) {
    fmt::print("notification server: none\n");
    return;
  }
  Message info = call(bus, name, path, name, "GetServerInformation", "");
  const char *server = "?", *vendor = "?", *version = "?", *protocol = "?";
  if (info) sd_bus_message_read(info.get(), "ssss", &server, &vendor, &version, &protocol);
  std::string capabilities;
  if (Message caps = call(bus, name, path, name, "GetCapabilities", "")) {
    for (const std::string& c : readStrings(caps.get()))
      capabilities += (capabilities.empty() ? "" : ", ") + c;
  }
  fmt::print("notification server: {} {} ({}), capabilities: {}\n",
             logger::Escape(logger::Clip(server, 64)), logger::Escape(logger::Clip(version, 64)),
             logger::Escape(logger::Clip(vendor, 64)),
             logger::Escape(logger::Clip(capabilities.empty() ? "none" : capabilities)));
}

}  // namespace

int printStatus() {
  fmt::print("tavrin-tray {}\n", version());
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_user(&raw); r < 0) {
    fmt::print("session bus: none ({})\n", std::strerror(-r));
    xembedLine();
    return 0;
  }
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
  const std::string tray = nameOwner(raw, kInstanceName);
  const uint32_t trayPid = tray.empty() ? 0 : pidOf(raw, kInstanceName);
  if (tray.empty())
    fmt::print("tavrin-tray: not running\n");
  else
    fmt::print("tavrin-tray: running (pid {})\n", trayPid);
  watcherLines(raw, trayPid, tray);
  xembedLine();
  gnomeLine(raw);
  notificationLine(raw);
  return 0;
}

}  // namespace program
