// The crash report writer on any exception text: the envelope is always
// three lines, its length header is right, and the event is valid JSON that
// keeps the text (bounded) as a string.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "observability/crash_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The type, then the value after the first NUL.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string type = input.substr(0, nul);
  const std::string value = nul == std::string::npos ? "" : input.substr(nul + 1);
  const observability::ExceptionValue exception{type.c_str(), value.c_str()};
  const observability::native::Frame frame{0x1000, true};
  static std::string buffer(observability::kMaxReportSize + 256, '\0');
  char eventID[33];
  const size_t n = observability::WriteEnvelope(
      {.Exceptions = &exception, .ExceptionCount = 1, .Frames = &frame, .FrameCount = 1},
      buffer.data(), buffer.size(), eventID);
  if (n == 0) std::abort();
  const std::string envelope = buffer.substr(0, n);
  const size_t first = envelope.find('\n');
  const size_t second = envelope.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos || envelope.back() != '\n')
    std::abort();
  const std::string payload = envelope.substr(second + 1, n - second - 2);
  if (payload.find('\n') != std::string::npos) std::abort();
  const auto item = nlohmann::json::parse(envelope.substr(first + 1, second - first - 1));
  if (item["length"] != payload.size()) std::abort();
  const auto event = nlohmann::json::parse(payload, nullptr, false);
  if (event.is_discarded()) std::abort();
  const auto& got = event["exception"]["values"][0];
  if (!got["type"].is_string() || !got["value"].is_string()) std::abort();
  if (got["value"].get<std::string>().size() > 3 * 4096) std::abort();
  return 0;
}
