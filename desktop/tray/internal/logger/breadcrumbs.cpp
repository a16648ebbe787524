#include "logger/breadcrumbs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace logger {

namespace {

// A slot's sequence is odd while it is written: a reader that sees it odd,
// or changed across its copy, leaves the slot out. What a crash reads is
// bounded by the report's writer, so even a torn copy is read safely.
struct Slot {
  std::atomic<uint32_t> sequence{0};
  Breadcrumb crumb;
};

// Trivially destroyed storage: threads still logging at exit may use it.
Slot* ring() {
  static auto* slots = new Slot[kBreadcrumbs];
  return slots;
}
std::atomic<uint64_t> written{0};
std::mutex writers;

// The subsystem a line names as "word: ...", else "log".
void category(std::string_view message, char* out, size_t size) {
  const size_t colon = message.find(": ");
  bool word = colon != std::string_view::npos && colon > 0 && colon < size;
  for (size_t i = 0; word && i < colon; ++i)
    word = (message[i] >= 'a' && message[i] <= 'z') || message[i] == '-';
  const std::string_view name = word ? message.substr(0, colon) : "log";
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
}

}  // namespace

const char* Home() {
  static const char* const path = [] {
    const char* h = std::getenv("HOME");
    return h != nullptr && std::strlen(h) > 1 ? h : "";
  }();
  return path;
}

void HideHome(std::string_view text, std::string_view h, char* out, size_t size) {
  if (size == 0) return;
  size_t put = 0;
  for (size_t i = 0; i < text.size() && put + 1 < size;) {
    // The home folder itself, or a path inside it.
    if (!h.empty() && text.substr(i, h.size()) == h &&
        (i + h.size() == text.size() || text[i + h.size()] == '/' ||
         text[i + h.size()] == ' ' || text[i + h.size()] == ':')) {
      out[put++] = '~';
      i += h.size();
      continue;
    }
    out[put++] = text[i++];
  }
  out[put] = '\0';
}

void RecordBreadcrumb(int64_t seconds, int32_t microseconds, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::lock_guard lock(writers);
  const uint64_t n = written.load(std::memory_order_relaxed);
  Slot& slot = ring()[n % kBreadcrumbs];
  slot.sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
  slot.crumb.Seconds = seconds;
  slot.crumb.Microseconds = microseconds;
  category(message, slot.crumb.Category, sizeof slot.crumb.Category);
  HideHome(message, Home(), slot.crumb.Message, sizeof slot.crumb.Message);
  slot.sequence.fetch_add(1, std::memory_order_release);  // even: whole
  written.store(n + 1, std::memory_order_release);
}

size_t ReadBreadcrumbs(Breadcrumb* out, size_t max) {
  const uint64_t n = written.load(std::memory_order_acquire);
  const uint64_t kept = n < kBreadcrumbs ? n : kBreadcrumbs;
  size_t count = 0;
  for (uint64_t i = n - kept; i < n && count < max; ++i) {
    Slot& slot = ring()[i % kBreadcrumbs];
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    std::memcpy(&out[count], &slot.crumb, sizeof(Breadcrumb));
    if (slot.sequence.load(std::memory_order_acquire) != before) continue;
    ++count;
  }
  return count;
}

}  // namespace logger
