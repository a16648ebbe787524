// Any D-Bus value read from a message, for tests that look at what the
// program sends.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct BusValue {
  char type = 0;         // D-Bus type code: 'i', 's', 'a', 'r' (struct), 'e' (dict entry), 'v', ...
  std::string contents;  // signature of a container's contents
  int64_t i = 0;         // signed and unsigned integers, bytes and booleans
  double d = 0;
  std::string s;                // strings, object paths and signatures
  std::vector<BusValue> items;  // array elements, struct fields, entry key and value, variant

  // The value inside a variant, or the value itself.
  const BusValue& Unwrap() const;
  // For an a{sv}: the unwrapped values by key.
  std::map<std::string, BusValue> Dict() const;
  const BusValue& operator[](size_t i) const { return items.at(i); }
};

// Reads every remaining argument of the message.
std::vector<BusValue> ReadAll(sd_bus_message* m);

// One menu entry as GetLayout gives it.
struct MenuNode {
  int32_t id = 0;
  std::map<std::string, BusValue> props;
  std::vector<MenuNode> children;
};
MenuNode ToMenuNode(const BusValue& layout);

}  // namespace testing_support
