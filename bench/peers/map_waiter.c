/* For the benchmark's click-to-menu time: waits for the next window that
 * appears on the X screen as a menu does (override-redirect, mapped on the
 * root), and prints the moment it was mapped, in nanoseconds of
 * CLOCK_MONOTONIC. Says "ready" once it watches. Usage: map_waiter */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>

int main(void) {
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_void_cookie_t cookie =
      xcb_change_window_attributes_checked(c, screen->root, XCB_CW_EVENT_MASK, &mask);
  free(xcb_request_check(c, cookie));
  printf("ready\n");
  fflush(stdout);
  xcb_generic_event_t* event;
  while ((event = xcb_wait_for_event(c)) != NULL) {
    if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
        ((xcb_map_notify_event_t*)event)->override_redirect) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
      return 0;
    }
    free(event);
  }
  return 1;
}
