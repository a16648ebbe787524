/*
 * Runs a dbus-daemon of its own in a temporary directory, apart from the user's session bus. The
 * constructor writes the configuration, starts the daemon and returns once its socket takes
 * connections, so clients can use the address at once. Kill lets a test see how a program copes
 * with losing the bus.
 */
#include "testing/private_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace testing_support {

namespace {
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <!-- The limits of a desktop session bus. -->
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
</busconfig>
)";

bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct and the length less one keep the path ended by a NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Connecting shows that the daemon is listening, which the mere presence of the socket file
  // would not.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

PrivateBus::PrivateBus() {
  const std::string socket = dir_.Sub("bus");
  // Programs under test may run as another user.
  ::chmod(dir_.Path().c_str(), 0755);
  std::string config = kConfig;
  // 8 is the length of "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, socket);
  WriteFile(dir_.Sub("bus.conf"), config);
  // With --nofork the daemon stays the direct child, so signals and its error output belong to
  // this Process.
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_.Sub("bus.conf"),
                               "--nofork", "--nopidfile"},
      CurrentEnvironment(), dir_.Path());
  address_ = "unix:path=" + socket;
  if (!WaitUntil([&] { return canConnect(socket); }))
    ADD_FAILURE() << "dbus-daemon did not come up: " << daemon_->Stderr();
}

void PrivateBus::Kill() {
  daemon_->Signal(SIGKILL);
  // Waiting ensures that the daemon has gone before Kill returns.
  daemon_->Wait();
}

}  // namespace testing_support
