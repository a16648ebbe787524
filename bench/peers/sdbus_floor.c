/* The floor for the benchmark: the least a StatusNotifierItem with the
 * nine-entry menu can be on plain sd-bus. A solid 128 px icon, vtables for
 * the properties, GetLayout and Event; Event(9, "clicked") ends it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

/* Answers for a tray item and its menu out of constant data, on one thread. main fills the pixels,
   adds the two vtables, takes a bus name and announces the item; from then on sd-bus calls the
   getters and methods below from inside sd_bus_process. They share no state with main but the
   pixels and done, which ends the loop. An entry's dbusmenu id is its index in this table plus
   one, and NULL stands for a separator, so ids 5 and 8 are separators. */
static const char* labels[] = {"Download Tavrin",
                               "Check for Updates",
                               "License and Pricing",
                               "Status: Linux tray ready",
                               NULL,
                               "Start at login",
                               "Support",
                               NULL,
                               "Quit Tavrin"};
static unsigned char pixels[128 * 128 * 4];
static int done;

static int get_string(sd_bus* b, const char* p, const char* i, const char* prop, sd_bus_message* r,
                      void* u, sd_bus_error* e) {
  (void)b, (void)p, (void)i, (void)u, (void)e;
  /* One getter serves four properties, told apart by name; Title is the one that falls through to
     the last value. */
  const char* value = strcmp(prop, "Id") == 0         ? "1"
                      : strcmp(prop, "Category") == 0 ? "ApplicationStatus"
                      : strcmp(prop, "Status") == 0   ? "Active"
                                                      : "Tavrin";
  return sd_bus_message_append(r, "s", value);
}
static int get_pixmap(sd_bus* b, const char* p, const char* i, const char* prop, sd_bus_message* r,
                      void* u, sd_bus_error* e) {
  (void)b, (void)p, (void)i, (void)prop, (void)u, (void)e;
  /* Builds an array holding a single (iiay): open array, open struct, width, height, bytes, then
     both closed in reverse. k keeps the first failure and skips the steps after it. */
  int k = sd_bus_message_open_container(r, 'a', "(iiay)");
  if (k >= 0) k = sd_bus_message_open_container(r, 'r', "iiay");
  if (k >= 0) k = sd_bus_message_append(r, "ii", 128, 128);
  if (k >= 0) k = sd_bus_message_append_array(r, 'y', pixels, sizeof pixels);
  if (k >= 0) k = sd_bus_message_close_container(r);
  if (k >= 0) k = sd_bus_message_close_container(r);
  return k;
}
static int get_tooltip(sd_bus* b, const char* p, const char* i, const char* prop, sd_bus_message* r,
                       void* u, sd_bus_error* e) {
  (void)b, (void)p, (void)i, (void)prop, (void)u, (void)e;
  /* The 0 is the element count of the a(iiay), so no icon data follows and the next argument is
     already the title. */
  return sd_bus_message_append(r, "(sa(iiay)ss)", "", 0, "Tavrin", "");
}
static int get_true(sd_bus* b, const char* p, const char* i, const char* prop, sd_bus_message* r,
                    void* u, sd_bus_error* e) {
  (void)b, (void)p, (void)i, (void)prop, (void)u, (void)e;
  return sd_bus_message_append(r, "b", 1);
}
static int get_menu(sd_bus* b, const char* p, const char* i, const char* prop, sd_bus_message* r,
                    void* u, sd_bus_error* e) {
  (void)b, (void)p, (void)i, (void)prop, (void)u, (void)e;
  return sd_bus_message_append(r, "o", "/StatusNotifierMenu");
}

/* Writes one entry into the variant get_layout has opened. id must be 1 to 9, as it indexes labels
   unchecked. */
static int append_entry(sd_bus_message* r, int id) {
  const char* label = labels[id - 1];
  int k = sd_bus_message_open_container(r, 'r', "ia{sv}av");
  if (k >= 0) k = sd_bus_message_append(r, "i", id);
  if (k < 0) return k;
  /* The number after "a{sv}" counts the pairs, each given as key, type and value. Id 4, the status
     line, gets enabled false; id 6 gets the checkmark, and other labelled entries an empty
     toggle-type. */
  if (label == NULL)
    k = sd_bus_message_append(r, "a{sv}", 1, "type", "s", "separator");
  else
    k = sd_bus_message_append(r, "a{sv}", 4, "label", "s", label, "enabled", "b", id != 4,
                              "toggle-type", "s", id == 6 ? "checkmark" : "", "toggle-state", "i",
                              0);
  if (k >= 0) k = sd_bus_message_append(r, "av", 0);
  if (k >= 0) k = sd_bus_message_close_container(r);
  return k;
}

/* Sends the full tree whatever parent, depth and property names the caller asked for. */
static int get_layout(sd_bus_message* m, void* u, sd_bus_error* e) {
  (void)u, (void)e;
  sd_bus_message* r = NULL;
  int k = sd_bus_message_new_method_return(m, &r);
  /* The revision stays 1, since the layout does not change while the program runs. */
  if (k >= 0) k = sd_bus_message_append(r, "u", 1u);
  if (k >= 0) k = sd_bus_message_open_container(r, 'r', "ia{sv}av");
  /* The first 0 is the root's id, the second its number of properties. */
  if (k >= 0) k = sd_bus_message_append(r, "ia{sv}", 0, 0);
  if (k >= 0) k = sd_bus_message_open_container(r, 'a', "v");
  for (int id = 1; id <= 9 && k >= 0; id++) {
    k = sd_bus_message_open_container(r, 'v', "(ia{sv}av)");
    if (k >= 0) k = append_entry(r, id);
    if (k >= 0) k = sd_bus_message_close_container(r);
  }
  if (k >= 0) k = sd_bus_message_close_container(r);
  if (k >= 0) k = sd_bus_message_close_container(r);
  /* With a NULL bus the reply goes out on the one its message belongs to. */
  if (k >= 0) k = sd_bus_send(NULL, r, NULL);
  sd_bus_message_unref(r);
  /* A positive result tells sd-bus that the call has been handled. */
  return k < 0 ? k : 1;
}

static int event(sd_bus_message* m, void* u, sd_bus_error* e) {
  (void)u, (void)e;
  int id = 0;
  const char* what = NULL;
  /* Reads the first two fields of "isvu" and leaves the rest. what stays NULL if the read fails
     before reaching it, hence the test below. */
  sd_bus_message_read(m, "is", &id, &what);
  if (id == 9 && what && strcmp(what, "clicked") == 0) done = 1;
  return sd_bus_reply_method_return(m, NULL);
}

static const sd_bus_vtable item_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Category", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

static const sd_bus_vtable menu_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int main(void) {
  /* Four bytes a pixel in the order alpha, red, green, blue: ARGB in network byte order, as
     StatusNotifierItem has it. */
  for (size_t i = 0; i < sizeof pixels; i += 4) {
    pixels[i] = 255;
    pixels[i + 1] = 0x2F;
    pixels[i + 2] = 0x7B;
    pixels[i + 3] = 0xF6;
  }
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_add_object_vtable(bus, NULL, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                           item_vtable, NULL);
  sd_bus_add_object_vtable(bus, NULL, "/StatusNotifierMenu", "com.canonical.dbusmenu", menu_vtable,
                           NULL);
  char name[64];
  snprintf(name, sizeof name, "org.kde.StatusNotifierItem-%d-1", (int)getpid());
  sd_bus_request_name(bus, name, 0);
  /* Comes after both vtables, since a host may read the item as soon as it is announced. */
  sd_bus_call_method(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", NULL, NULL, "s",
                     "/StatusNotifierItem");
  while (!done) {
    int r = sd_bus_process(bus, NULL);
    if (r < 0) break;
    /* A positive result means more may be queued, so the queue is drained before the wait, which
       has no timeout. */
    if (r > 0) continue;
    if (sd_bus_wait(bus, (uint64_t)-1) < 0) break;
  }
  /* Flushes before closing, so the queued reply to the click that set done still goes out. */
  sd_bus_flush_close_unref(bus);
  return 0;
}
