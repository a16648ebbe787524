#include "trayicon/activation_token.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "trayicon/tray.h"

namespace trayicon {

namespace {

constexpr size_t kLongestToken = 256;
// A token is for the click it came with: one that waited longer is stale.
constexpr auto kTokenLife = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// Never destroyed: a click thread may take it while the process ends.
struct Kept {
  std::mutex mu;
  std::string token;  // guarded by mu; empty when none
  Clock::time_point given;
};

Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

}  // namespace

bool OfferActivationToken(std::string_view token) {
  if (token.empty() || token.size() > kLongestToken) return false;
  for (const char c : token)
    if (c < 0x20 || c > 0x7e) return false;
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.token = token;
  k.given = Clock::now();
  return true;
}

std::optional<std::string> TakeActivationToken() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  std::string token = std::move(k.token);
  k.token.clear();
  if (token.empty() || Clock::now() - k.given > kTokenLife) return std::nullopt;
  return token;
}

}  // namespace trayicon
