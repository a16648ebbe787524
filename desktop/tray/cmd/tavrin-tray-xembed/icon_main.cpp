// tavrin-tray-xembed: the tray's icon in an XEmbed system tray, for X11
// desktops without a StatusNotifier host. The tray starts it and ends it.
// It reads the item over the session bus as a host does, draws the icon
// with the X Render extension, and starts the GTK popup menu
// (tavrin-tray-menu beside it) only for a click, so no toolkit stays
// in memory. On its standard output it tells the tray "docked" when a tray
// took the icon, "waiting" while none has it, and what befell a popup.
//   tavrin-tray-xembed BUS-NAME
// Exits 0 when the tray has gone, 3 when the X display is gone (or never
// was), 4 without a session bus, 5 when a display that still takes
// connections refused this one (full of clients) or dropped it.
//   tavrin-tray-xembed --manager
// prints the screen's tray manager window ("0x..."), or "none", for
// "tavrin-tray -status"; exits 3 without a display.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "docked_icon.h"
#include "observability/child_reports.h"
#include "item_reader.h"
#include "popup_launcher.h"

namespace {

constexpr int kDisplayGone = 3;
constexpr int kNoSessionBus = 4;
constexpr int kDisplayRefused = 5;

// Whether the display's server still takes connections: its socket
// accepts one. Only then is a failed connection not the end of the display.
bool displayAnswers() {
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, nullptr) == 0) return false;
  const std::string hostName = host != nullptr ? host : "";
  std::free(host);
  const int fd = ::socket(hostName.empty() || hostName == "unix" ? AF_UNIX : AF_INET,
                          SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int r = -1;
  if (hostName.empty() || hostName == "unix") {
    // The abstract socket first, as xcb tries it, then the file.
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    for (bool abstract : {true, false}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const size_t offset = abstract ? 1 : 0;
      path.copy(address.sun_path + offset, sizeof address.sun_path - 1 - offset);
      const auto length =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
      if ((r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length)) == 0) break;
    }
  } else if (hostName == "localhost" || hostName == "127.0.0.1") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + display));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    // A remote display: its end can't be told from here; taken for gone,
    // as before.
    r = -1;
  }
  ::close(fd);
  return r == 0;
}

// The exit when the connection failed or broke: the display is gone only
// when its server takes no connection at all.
int connectionLost(const char* what) {
  if (displayAnswers()) {
    std::fprintf(stderr, "the X display refused or dropped the connection (%s)\n", what);
    return kDisplayRefused;
  }
  std::fprintf(stderr, "%s\n", what);
  return kDisplayGone;
}

// One line to the tray, in one write.
void tell(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// The popup program lives beside this one.
std::string besideSelf(const char* name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

int earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// The screen's tray manager, as -status tells it.
int printManager() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return kDisplayGone;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  xcb_window_t owner = XCB_NONE;
  if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    if (reply != nullptr) owner = reply->owner;
    std::free(reply);
  }
  std::free(atom);
  xcb_disconnect(c);
  if (owner == XCB_NONE)
    std::printf("none\n");
  else
    std::printf("0x%x\n", owner);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--manager") == 0) return printManager();
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc != 2 || ::getppid() != parent || parent == 1) {
    std::fprintf(stderr, "tavrin-tray-xembed is started by tavrin-tray\n");
    return 2;
  }
  // The tray reading our lines may be gone before us.
  std::signal(SIGPIPE, SIG_IGN);
  // A crash is reported when the tray said so; the tray sends it.
  observability::InitChildCrashReports("xembed");
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return connectionLost("no X display");
  const std::string trayName = argv[1];
  bool trayGone = false;
  xembed::PopupLauncher popup(besideSelf("tavrin-tray-menu"), trayName, tell);
  xembed::DockedIcon icon(c, screen,
                          {.clicked = [&](const xembed::ScreenRect& at) { popup.Toggle(at); },
                           .report = [](const char* state) { tell(state); }});
  xembed::ItemReader item(
      trayName, [&](std::vector<xembed::Pixmap> sizes) { icon.SetIcon(std::move(sizes)); },
      [&] { trayGone = true; });
  if (!item.Connect()) return kNoSessionBus;
  icon.Start();
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      icon.Handle(event);
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return connectionLost("the X display is gone");
    item.Process();
    if (trayGone) return 0;
    xcb_flush(c);
    pollfd fds[3] = {{xcb_get_file_descriptor(c), POLLIN, 0},
                     {item.Fd(), item.Events(), 0},
                     {popup.Fd(), POLLIN, 0}};
    ::poll(fds, popup.Fd() >= 0 ? 3 : 2, earliest(item.TimeoutMs(), icon.TimeoutMs()));
    if (popup.Fd() >= 0 && fds[2].revents != 0) popup.OnEnded();
    icon.OnTimeout();
  }
}
