// Build-time values of the program. A test build (TAVRIN_TEST_SEAMS) lets a
// test override them through TAVRIN_TEST_* variables; the shipped binary has
// no such switch.
#include "build_config.h"
#include "program.h"

#ifdef TAVRIN_TEST_SEAMS
#include <cstdlib>
#endif

namespace program {

namespace {
#ifdef TAVRIN_TEST_SEAMS
const char* testOverride(const char* name) { return std::getenv(name); }
#else
const char* testOverride(const char*) { return nullptr; }
#endif
}  // namespace

std::string version() {
  const char* v = testOverride("TAVRIN_TEST_VERSION");
  return v ? v : buildconfig::kVersion;
}

}  // namespace program
