// The notice given where nothing can show the icon: after a grace for
// panels that start late, once a run, again when another start of the
// program asks for it, and withdrawn when a tray shows the icon after all.
// On GNOME Shell it says what the shell's tray extension lacks. One is on
// its way at a time. Runs on the bus thread; the tray that owns it says
// where the icon shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "busutil/bus.h"
#include "notify/notice.h"
#include "notify/notifier.h"

namespace notify {

// The method another start calls on the running copy's instance name, at
// this path, for the notice.
inline constexpr const char* kShowNoticeMethod = "ShowHiddenNotice";
std::string InstancePath(const std::string& instanceName);

class HiddenNotice {
 public:
  // The notice, composed when due (quickly: on the bus thread), and the
  // grace. Set before the tray runs; without it no notice is given.
  static void Configure(std::function<Notice(ShellExtension)> compose,
                        std::chrono::milliseconds grace);
  static bool Configured();

  // iconShown says whether a tray shows the icon: unknown while a tray has
  // not said yet.
  HiddenNotice(sd_bus* bus, sd_event* event, Notifier& notifier,
               std::function<std::optional<bool>()> iconShown);
  HiddenNotice(const HiddenNotice&) = delete;
  HiddenNotice& operator=(const HiddenNotice&) = delete;

  // Serves another start's call on the instance name (when not empty) and
  // starts the grace.
  void Start(const std::string& instanceName);
  // Where the icon shows changed.
  void IconPlaceChanged();
  // Switches on the shell extension the notice found switched off.
  void EnableShellExtension();

 private:
  enum class Stage { Grace, Due, Given };
  struct ShellProbe;
  struct InstanceCall;
  static int onGraceOver(sd_event_source*, uint64_t, void* self);
  static int onLastChance(sd_event_source*, uint64_t, void* self);
  static int onShellAnswer(sd_bus_message* reply, void* probe, sd_bus_error*);
  static int onInstanceCall(sd_bus_message* call, void* self, sd_bus_error*);
  void give();
  void withdraw();
  void askShell(ShellProbe* probe);
  void show(ShellExtension found, const std::string& extension);

  sd_bus* bus_;
  sd_event* event_;
  Notifier& notifier_;
  const std::function<std::optional<bool>()> iconShown_;
  std::string instanceName_;
  busutil::SlotPtr instanceSlot_;
  busutil::EventSourcePtr timer_;
  Stage stage_ = Stage::Grace;
  uint32_t id_ = 0;              // the notice the server shows
  std::vector<uint32_t> ids_;    // every id the server gave it
  bool inFlight_ = false;        // asked for, the server's id not yet known
  bool again_ = false;           // asked for again meanwhile
  std::string offExtension_;     // the shell's tray extension found switched off
};

}  // namespace notify
