// Crash reports in Sentry's event and envelope formats.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace observability {

struct EventContext {
  std::string Release;
  std::string Environment;
};

// One event at level fatal for the crash value: an exception report for a
// std::exception (with its nested chain, innermost first), a message report
// for a thrown text, and a message naming the type for anything else.
nlohmann::json CrashEvent(const std::exception_ptr& crash, const EventContext& context);

// The envelope that carries one event.
std::string Envelope(const nlohmann::json& event);

// 32 lower-case hex digits from a random UUID.
std::string NewEventID();

}  // namespace observability
