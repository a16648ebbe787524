/*
 * Turns the arguments of a D-Bus message into a tree of values that tests can compare without
 * knowing the signature beforehand. ReadAll takes values from the message's read position to its
 * end, and containers are read by recursion. ToMenuNode then reshapes such a tree into menu
 * entries.
 */
#include "testing/bus_value.h"

#include <gtest/gtest.h>

namespace testing_support {

namespace {

// Returns a positive number when a value was read, 0 at the end of the message or of the entered
// container, and a negative errno on failure.
int readOne(sd_bus_message* m, BusValue& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  out.type = type;
  if (contents) out.contents = contents;
  switch (type) {
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
      if ((r = sd_bus_message_enter_container(m, type, contents)) < 0) return r;
      // Inside the container the peek reports 0 after the last item, which ends this loop; leaving
      // it moves the position on to the next sibling.
      for (;;) {
        BusValue item;
        if ((r = readOne(m, item)) < 0) return r;
        if (r == 0) break;
        out.items.push_back(std::move(item));
      }
      return sd_bus_message_exit_container(m) < 0 ? -EIO : 1;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) return r;
      out.s = s;
      return 1;
    }
    case 'd':
      return sd_bus_message_read_basic(m, type, &out.d);
    case 'b': {
      // sd-bus writes a boolean as a whole int, so a bool here would be overrun.
      int b = 0;
      r = sd_bus_message_read_basic(m, type, &b);
      out.i = b;
      return r;
    }
    case 'y': {
      uint8_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      out.i = v;
      return r;
    }
    case 'n':
    case 'q': {
      uint16_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      // The sign is restored by type: the bits 0xFFFF give -1 for 'n' and 65535 for 'q'.
      out.i = type == 'n' ? static_cast<int16_t>(v) : v;
      return r;
    }
    case 'i':
    case 'u':
    case 'h': {
      uint32_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      out.i = type == 'i' ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
      return r;
    }
    case 'x':
    case 't': {
      uint64_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      // A 't' above the int64_t maximum comes out negative; 2^64 - 1 reads as -1.
      out.i = static_cast<int64_t>(v);
      return r;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

const BusValue& BusValue::Unwrap() const {
  // Recursion strips variants nested in variants.
  return type == 'v' && !items.empty() ? items[0].Unwrap() : *this;
}

std::map<std::string, BusValue> BusValue::Dict() const {
  std::map<std::string, BusValue> out;
  // Items that are not key and value pairs are skipped, and a repeated key keeps its last value.
  for (const BusValue& entry : items)
    if (entry.type == 'e' && entry.items.size() == 2)
      out[entry.items[0].s] = entry.items[1].Unwrap();
  return out;
}

std::vector<BusValue> ReadAll(sd_bus_message* m) {
  std::vector<BusValue> values;
  for (;;) {
    BusValue v;
    int r = readOne(m, v);
    if (r < 0) {
      ADD_FAILURE() << "can't read message: " << strerror(-r);
      break;
    }
    if (r == 0) break;
    values.push_back(std::move(v));
  }
  return values;
}

MenuNode ToMenuNode(const BusValue& layout) {
  // The struct holds id, properties and children, and each child arrives in a variant. With fewer
  // than three fields, at() throws.
  const BusValue& s = layout.Unwrap();
  MenuNode node;
  node.id = static_cast<int32_t>(s[0].i);
  node.props = s[1].Dict();
  for (const BusValue& child : s[2].items) node.children.push_back(ToMenuNode(child));
  return node;
}

}  // namespace testing_support
