#include "trayicon/xembed_side.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "logger/logger.h"
#include "osutil/spawn.h"
#include "trayicon/callback_guard.h"
#include "trayicon/names.h"

namespace trayicon {

namespace {

constexpr std::chrono::milliseconds kLongestPause{60'000};
// A helper that ran this long before it ended starts again after the
// first pause, not a grown one.
constexpr uint64_t kSteadyUsec = 60'000'000;

std::string describe(int status) {
  if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
  return fmt::format("exited with status {}", WEXITSTATUS(status));
}

}  // namespace

XEmbedSide::XEmbedSide(sd_event* event, std::string helper, std::string busName,
                       std::chrono::milliseconds firstPause)
    : event_(event),
      helper_(std::move(helper)),
      busName_(std::move(busName)),
      firstPause_(firstPause),
      nextPause_(firstPause) {}

XEmbedSide::~XEmbedSide() {
  ended_.reset();
  pause_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

uint64_t XEmbedSide::nowUsec() const {
  uint64_t now = 0;
  sd_event_now(event_, CLOCK_MONOTONIC, &now);
  return now;
}

void XEmbedSide::Want(bool shown) {
  if (shown == wanted_) return;
  wanted_ = shown;
  if (!shown) {
    pause_.reset();
    end();
    nextPause_ = firstPause_;
  } else if (pid_ < 0 && !pause_) {
    start();
  }
}

void XEmbedSide::start() {
  // Only descriptors 0-2: the helper's errors go where the tray's go.
  auto pid = osutil::Spawn(helper_, {helper_, busName_}, {.Err = STDERR_FILENO});
  if (!pid) {
    startAgainLater(fmt::format("failed to start ({}: {})", helper_, std::strerror(pid.error())));
    return;
  }
  pid_ = *pid;
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  sd_event_source* source = nullptr;
  if (!pidfd_.valid() ||
      sd_event_add_io(event_, &source, pidfd_.get(), EPOLLIN, GuardedIo<onHelperEnded>, this) < 0) {
    end();
    return;
  }
  ended_.reset(source);
  startedUsec_ = nowUsec();
  logger::Post(fmt::format("{}showing the icon in the XEmbed tray", names::kLogPrefix));
}

void XEmbedSide::end() {
  ended_.reset();
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_ = Fd();
  logger::Post(fmt::format("{}left the XEmbed tray", names::kLogPrefix));
}

int XEmbedSide::onHelperEnded(sd_event_source*, int, uint32_t, void* self) {
  auto* side = static_cast<XEmbedSide*>(self);
  int status = 0;
  if (::waitpid(side->pid_, &status, WNOHANG) <= 0) return 0;
  side->ended_.reset();
  side->pid_ = -1;
  side->pidfd_ = Fd();
  if (side->nowUsec() - side->startedUsec_ >= kSteadyUsec) side->nextPause_ = side->firstPause_;
  side->startAgainLater(describe(status));
  return 0;
}

// The side failed to start or ended: it starts again after a pause that
// doubles with each failure in a row.
void XEmbedSide::startAgainLater(const std::string& what) {
  const auto pause = nextPause_;
  nextPause_ = std::min(nextPause_ * 2, kLongestPause);
  const std::string key = fmt::format("{}the XEmbed icon", names::kLogPrefix);
  logger::PostLimited(key,
                      fmt::format("{} {}: starting it again in {} ms", key, what, pause.count()));
  if (!wanted_) return;
  sd_event_source* timer = nullptr;
  if (sd_event_add_time_relative(event_, &timer, CLOCK_MONOTONIC,
                                 static_cast<uint64_t>(pause.count()) * 1000, 0,
                                 GuardedTimer<onPauseOver>, this) >= 0)
    pause_.reset(timer);
}

int XEmbedSide::onPauseOver(sd_event_source*, uint64_t, void* self) {
  auto* side = static_cast<XEmbedSide*>(self);
  side->pause_.reset();
  if (side->wanted_ && side->pid_ < 0) side->start();
  return 0;
}

}  // namespace trayicon
