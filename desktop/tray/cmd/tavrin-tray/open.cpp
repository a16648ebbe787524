#include "logger/logger.h"
#include "openurl/open_linux.h"
#include "program.h"

namespace program {

void open(const std::string& url) {
  if (auto err = openurl::Open(url)) logger::Log("open {} failed: {}", url, err->Message());
}

}  // namespace program
