#include "trayicon/xembed_side.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "logger/logger.h"
#include "osutil/spawn.h"
#include "busutil/callback_guard.h"
#include "busutil/names.h"
#include "trayicon/child_programs.h"

namespace trayicon {

using namespace busutil;

namespace {

constexpr std::chrono::milliseconds kLongestPause{60'000};
// The helper's exit status when the X display is gone, or never was there.
constexpr int kDisplayGoneStatus = 3;
// The longest line the helper says; anything longer is not its.
constexpr size_t kLongestLine = 256;
// A helper that ran this long before it ended starts again after the
// first pause, not a grown one.
constexpr uint64_t kSteadyUsec = 60'000'000;

}  // namespace

XEmbedSide::XEmbedSide(sd_event* event, std::string helper, std::string busName,
                       std::chrono::milliseconds firstPause, std::function<void()> displayGone,
                       std::function<void()> dockedChanged)
    : event_(event),
      program_(std::move(helper)),
      busName_(std::move(busName)),
      displayGone_(std::move(displayGone)),
      dockedChanged_(std::move(dockedChanged)),
      firstPause_(firstPause),
      nextPause_(firstPause) {}

XEmbedSide::~XEmbedSide() {
  saying_.reset();
  pause_.reset();
  helper_.Kill();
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
  } else if (!helper_.Running() && !pause_) {
    start();
  }
}

void XEmbedSide::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    startAgainLater(fmt::format("failed to start ({})", std::strerror(errno)));
    return;
  }
  Fd ours(fds[0]), theirs(fds[1]);
  // Our end never blocks the bus thread; the helper's is a plain stream.
  if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) {
    startAgainLater(fmt::format("failed to start ({})", std::strerror(errno)));
    return;
  }
  // Only descriptors 0-2: the helper says its state on standard output, and
  // its errors go where the tray's go.
  auto pid = osutil::Spawn(program_, {program_, busName_},
                           {.Out = theirs.get(), .Err = STDERR_FILENO}, ChildSpawnOptions());
  if (!pid) {
    startAgainLater(fmt::format("failed to start ({}: {})", program_, std::strerror(pid.error())));
    return;
  }
  if (!helper_.Watch(event_, *pid, [this](int status) { helperEnded(status); })) return;
  said_ = std::move(ours);
  partial_.clear();
  sd_event_source* source = nullptr;
  if (sd_event_add_io(event_, &source, said_.get(), EPOLLIN, GuardedIo<onHelperSaid>, this) >= 0)
    saying_.reset(source);
  startedUsec_ = nowUsec();
}

int XEmbedSide::onHelperSaid(sd_event_source*, int fd, uint32_t, void* self) {
  auto* side = static_cast<XEmbedSide*>(self);
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    side->partial_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = side->partial_.find('\n')) != std::string::npos;) {
      const std::string line = side->partial_.substr(0, end);
      side->partial_.erase(0, end + 1);
      side->heard(line);
    }
    if (side->partial_.size() > kLongestLine) side->partial_.clear();
  }
  // The helper closed its side: nothing more comes.
  if (n == 0) side->saying_.reset();
  return 0;
}

void XEmbedSide::setDocked(std::optional<bool> docked) {
  if (docked == docked_) return;
  docked_ = docked;
  if (dockedChanged_) dockedChanged_();
}

void XEmbedSide::heard(std::string_view line) {
  if (line == "docked") {
    setDocked(true);
    waitingLogged_ = false;
    const std::string text = fmt::format("{}docked in the XEmbed tray", names::kLogPrefix);
    logger::PostLimited(text, text);
  } else if (line == "waiting") {
    setDocked(false);
    if (std::exchange(waitingLogged_, true)) return;
    logger::Post(fmt::format("{}waiting for a tray", names::kLogPrefix));
  } else if (line.starts_with("popup ")) {
    if (line.starts_with("popup ended by signal ")) ChildCrashed();
    const std::string key = fmt::format("{}the XEmbed popup", names::kLogPrefix);
    logger::PostLimited(key, fmt::format("{}{}", key, logger::Clip(line.substr(5), kLongestLine)));
  }
}

void XEmbedSide::end() {
  docked_.reset();
  saying_.reset();
  said_ = Fd();
  if (!helper_.Running()) return;
  helper_.Kill();
  logger::Post(fmt::format("{}left the XEmbed tray", names::kLogPrefix));
}

void XEmbedSide::helperEnded(int status) {
  // What it said before it ended is heard first.
  if (saying_) onHelperSaid(nullptr, said_.get(), 0, this);
  saying_.reset();
  said_ = Fd();
  if (WIFEXITED(status) && WEXITSTATUS(status) == kDisplayGoneStatus && wanted_) {
    displayGone_();
    return;
  }
  ChildEnded(status);
  if (nowUsec() - startedUsec_ >= kSteadyUsec) nextPause_ = firstPause_;
  setDocked(false);
  startAgainLater(DescribeExit(status));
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
  if (side->wanted_ && !side->helper_.Running()) side->start();
  return 0;
}

}  // namespace trayicon
