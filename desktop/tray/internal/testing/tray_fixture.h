// Runs the built tray program on a private bus with a test watcher, a fake
// opener and a temporary home, and talks to it as a tray host would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "testing/bus_client.h"
#include "testing/fake_opener.h"
#include "testing/private_bus.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_watcher.h"

namespace testing_support {

// The bus name the running copy holds.
inline constexpr const char* kInstanceName = "example.tavrin.Tray";

class TrayFixture : public ::testing::Test {
 protected:
  // The environment the program gets: the private bus, the temp home, the
  // fake opener first on PATH. Tests add or remove entries before Start.
  std::map<std::string, std::string> env_;
  // Put in front of the binary, such as a command that changes the user.
  std::vector<std::string> launcher_;

  TrayFixture();

  // Starts the binary, once the copy started before (if any) has ended and
  // let go of the instance name; with waitReady, returns once it serves the
  // full nine-entry menu and the watcher (when there is one) has its
  // registration.
  void Start(const std::string& binary, bool waitReady = true, std::vector<std::string> args = {});
  // The program's bus name.
  std::string Name() const;
  // Everything the program logged so far: standard error, then the log file.
  std::string Log() const;
  size_t CountInLog(const std::string& text) const;
  bool WaitForLog(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends Event(id, "clicked") and waits for the reply.
  Reply Click(int32_t id);
  // The program's menu as the host sees it.
  MenuNode Layout(uint32_t* revision = nullptr);
  // Where the program's crash reports wait, and how many files are there.
  std::string PendingDir() const;
  size_t PendingCount() const;

  PrivateBus bus_;
  std::unique_ptr<TestWatcher> watcher_;
  TempDir home_;
  FakeOpener opener_;
  BusClient client_;
  std::unique_ptr<Process> tray_;
};

}  // namespace testing_support
