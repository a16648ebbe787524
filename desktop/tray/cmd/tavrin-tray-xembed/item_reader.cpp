/*
 * Follows the tray's icon and life over sd-bus without blocking on icon requests. Connect
 * subscribes to signals and sends the first request; after that the caller polls with Fd, Events
 * and TimeoutMs and calls Process, inside which the static handlers run. A NewIcon signal leads to
 * a new request, and its reply goes through readPixmaps to onIcon_. The handlers get this object
 * as a raw pointer, so it must stay in place while the bus is open.
 */
#include "item_reader.h"

#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "busutil/names.h"

namespace xembed {

namespace {

using busutil::names::kItemInterface;
using busutil::names::kItemPath;
// Bounds one size to 1024 x 1024 x 4 bytes, 4 MiB, before it is copied.
constexpr int kLargestSide = 1024;

// The pixmaps of an IconPixmap reply; sizes that don't add up are skipped.
std::vector<Pixmap> readPixmaps(sd_bus_message* reply) {
  std::vector<Pixmap> sizes;
  // Properties.Get wraps its value in a variant, so that is opened before the array. Another type
  // gives an empty list.
  if (sd_bus_message_enter_container(reply, 'v', "a(iiay)") < 0 ||
      sd_bus_message_enter_container(reply, 'a', "(iiay)") < 0)
    return sizes;
  // Entering returns 0 at the array's end and a negative value on an error; both stop the loop.
  while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
    int32_t width = 0, height = 0;
    const void* data = nullptr;
    size_t length = 0;
    if (sd_bus_message_read(reply, "ii", &width, &height) < 0 ||
        sd_bus_message_read_array(reply, 'y', &data, &length) < 0)
      break;
    // A 22 x 22 size must bring exactly 1936 bytes. The range check comes first, so the product
    // can't overflow.
    if (width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide &&
        length == static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      // The data belongs to the message, so the bytes are copied out.
      sizes.push_back({width, height, std::vector<uint8_t>(bytes, bytes + length)});
    }
    sd_bus_message_exit_container(reply);
  }
  return sizes;
}

}  // namespace

ItemReader::ItemReader(std::string trayName, std::function<void(std::vector<Pixmap>)> onIcon,
                       std::function<void()> onTrayGone)
    : trayName_(std::move(trayName)),
      onIcon_(std::move(onIcon)),
      onTrayGone_(std::move(onTrayGone)) {}

// Accepts a null bus, so a reader that never connected can be destroyed too.
ItemReader::~ItemReader() { sd_bus_flush_close_unref(bus_); }

bool ItemReader::Connect() {
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    std::fprintf(stderr, "no session bus: %s\n", std::strerror(-r));
    return false;
  }
  // Only the tray speaks for its icon, and the bus for its name.
  sd_bus_match_signal(bus_, nullptr, trayName_.c_str(), kItemPath, kItemInterface, "NewIcon",
                      onNewIcon, this);
  // arg0 limits the signal to this one name; without it each client that joins or leaves the bus
  // would wake us.
  const std::string ownerRule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" +
      trayName_ + "'";
  sd_bus_add_match(bus_, nullptr, ownerRule.c_str(), onOwnerChanged, this);
  // Asked for after the subscriptions, so an icon changed in between still brings a NewIcon.
  fetchIcon();
  return true;
}

int ItemReader::Fd() const { return sd_bus_get_fd(bus_); }

short ItemReader::Events() const {
  const int events = sd_bus_get_events(bus_);
  return static_cast<short>(events > 0 ? events : 0);
}

int ItemReader::TimeoutMs() const {
  uint64_t until = UINT64_MAX;
  // sd-bus gives an absolute time in microseconds on the monotonic clock, where UINT64_MAX means
  // no limit; poll wants milliseconds from now.
  if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUsec = now.tv_sec * 1'000'000ULL + now.tv_nsec / 1000;
  if (until <= nowUsec) return 0;
  // Rounded up: 1500 microseconds left gives 2 ms. Rounding down would wake poll too early and
  // make it spin.
  const uint64_t ms = (until - nowUsec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void ItemReader::Process() {
  int r = 0;
  // Each call handles at most one message, so this repeats until nothing is left.
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  // The bus gone is the session gone: the tray goes with it.
  if (r < 0) onTrayGone_();
}

void ItemReader::fetchIcon() {
  sd_bus_call_method_async(bus_, nullptr, trayName_.c_str(), kItemPath,
                           "org.freedesktop.DBus.Properties", "Get", onIconReply, this, "ss",
                           kItemInterface, "IconPixmap");
}

// The signal is only a notice; the pixels come with the reply to a new request.
int ItemReader::onNewIcon(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<ItemReader*>(self)->fetchIcon();
  return 0;
}

int ItemReader::onIconReply(sd_bus_message* reply, void* self, sd_bus_error*) {
  // An error reply leaves the icon last handed over in place.
  if (sd_bus_message_is_method_error(reply, nullptr)) return 0;
  static_cast<ItemReader*>(self)->onIcon_(readPixmaps(reply));
  return 0;
}

int ItemReader::onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  // An empty new owner means the name has left the bus.
  if (*newOwner == '\0') static_cast<ItemReader*>(self)->onTrayGone_();
  return 0;
}

}  // namespace xembed
