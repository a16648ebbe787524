#include "observability/event.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <typeinfo>

namespace observability {

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string rfc3339Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const time_t seconds = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Adds e and the errors it wraps, innermost first, as Sentry orders them.
void addChain(const std::exception& e, nlohmann::json& values) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    addChain(inner, values);
  } catch (...) {
  }
  values.push_back({{"type", demangle(typeid(e).name())},
                    {"value", e.what()},
                    {"mechanism", {{"type", "generic"}, {"handled", false}}}});
}

}  // namespace

std::string NewEventID() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  uint64_t hi = rng();
  uint64_t lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  return fmt::format("{:016x}{:016x}", hi, lo);
}

nlohmann::json CrashEvent(const std::exception_ptr& crash, const EventContext& context) {
  nlohmann::json event = {
      {"event_id", NewEventID()},   {"timestamp", rfc3339Now()},
      {"platform", "native"},       {"level", "fatal"},
      {"release", context.Release}, {"environment", context.Environment},
  };
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    nlohmann::json values = nlohmann::json::array();
    addChain(e, values);
    event["exception"] = {{"values", values}};
  } catch (const char* text) {
    event["message"] = {{"formatted", text ? text : ""}};
  } catch (const std::string& text) {
    event["message"] = {{"formatted", text}};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    event["message"] = {{"formatted", fmt::format("crash with a value of type {}",
                                                  type ? demangle(type->name()) : "unknown")}};
  }
  return event;
}

std::string Envelope(const nlohmann::json& event) {
  // Invalid UTF-8 in a message is replaced rather than failing the report.
  const std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", event.value("event_id", "")}, {"sent_at", rfc3339Now()}};
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

}  // namespace observability
