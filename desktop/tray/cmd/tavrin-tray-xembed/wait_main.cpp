// tavrin-tray-xembed: what the tray starts for an XEmbed system tray. It
// waits, with nothing but an X connection, until the screen has a tray
// manager, then becomes the GTK side (tavrin-tray-xembed-gtk beside it), so
// a session without any tray costs next to nothing.
//   tavrin-tray-xembed BUS-NAME
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr);
  const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

bool managerExists(xcb_connection_t* c, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool exists = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
  std::free(reply);
  return exists;
}

// Blocks until the screen's tray manager is there; false when the display
// goes away.
bool waitForManager(xcb_connection_t* c, int screenNumber) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
  const xcb_atom_t manager = atom(c, "MANAGER");
  // A manager that comes later says MANAGER on the root window.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  if (managerExists(c, selection)) return true;
  std::fprintf(stderr, "no tray manager yet: waiting for one\n");
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const bool announced =
        (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
        reinterpret_cast<xcb_client_message_event_t*>(event)->type == manager &&
        reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[1] == selection;
    std::free(event);
    if (announced) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc != 2 || ::getppid() != parent || parent == 1) {
    std::fprintf(stderr, "tavrin-tray-xembed is started by tavrin-tray\n");
    return 2;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display\n");
    return 3;
  }
  if (!waitForManager(c, screen)) return 3;
  xcb_disconnect(c);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 4;
  std::string side(self, static_cast<size_t>(n));
  side = side.substr(0, side.rfind('/') + 1) + "tavrin-tray-xembed-gtk";
  char* args[] = {side.data(), argv[1], nullptr};
  ::execv(side.c_str(), args);
  std::fprintf(stderr, "can't start %s: %s\n", side.c_str(), std::strerror(errno));
  return 4;
}
