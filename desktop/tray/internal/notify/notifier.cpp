#include "notify/notifier.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "busutil/callback_guard.h"
#include "busutil/names.h"
#include "logger/logger.h"

namespace notify {

using namespace busutil;

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// Of an error text the server or the bus sends, this much is logged.
constexpr size_t kMaxForeignText = 256;

struct Source {
  std::string appName;
  std::string desktopEntry;
};

Source& source() {
  static auto* s = new Source;
  return *s;
}

// Text for a body the server reads as markup.
std::string escapeMarkup(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void logNotShown(std::string_view why) {
  const std::string key = fmt::format("{}notification could not be shown", names::kLogPrefix);
  logger::PostLimited(key, fmt::format("{}: {}", key, logger::Clip(why, kMaxForeignText)));
}

// The tray's icon as the image-data hint wants it.
int appendImage(sd_bus_message* m, const NotifierHooks& hooks) {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  if (hooks.image) hooks.image(width, height, rgba);
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (width <= 0 || height <= 0 || rgba.size() < bytes) return 0;
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "image-data");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(iiibiiay)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiibiiay");
  if (r >= 0) r = sd_bus_message_append(m, "iiibii", width, height, width * 4, 1, 8, 4);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', rgba.data(), bytes);
  for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

void SetNotificationSource(std::string appName, std::string desktopEntry) {
  source() = {std::move(appName), std::move(desktopEntry)};
}

// A notice on its way: asked for the server's capabilities, then sent.
struct Notifier::Request {
  Notifier* notifier;
  Notice notice;
  uint32_t replaces;
  std::function<void(uint32_t)> shown;
};

// Sends the call; the request lives until its reply is handled.
int Notifier::sendWith(sd_bus_message* call, sd_bus_message_handler_t onReply, Request* request) {
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_call_async(bus_, &slot, call, onReply, request, 0); r < 0) return r;
  GiveToSlot<Request>(slot);
  return 0;
}

// The request's end without a notice: one log line, and the caller hears
// of it.
void Notifier::failed(Request* request, std::string_view why) {
  logNotShown(why);
  if (request->shown) request->shown(0);
}

void Notifier::Show(Notice notice, uint32_t replaces, std::function<void(uint32_t)> shown) {
  watch();
  auto* request = new Request{this, std::move(notice), replaces, std::move(shown)};
  // The capabilities say whether actions are shown and the body is markup.
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, kServerName, kServerPath, kServerInterface,
                                         "GetCapabilities");
  const MessagePtr call(raw);
  if (r >= 0) r = sendWith(raw, Guarded<onCapabilities>, request);
  if (r < 0) {
    failed(request, std::strerror(-r));
    delete request;
  }
}

int Notifier::onCapabilities(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* request = static_cast<Request*>(userdata);
  Notifier* self = request->notifier;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    self->failed(request, e && e->message ? e->message : "no answer");
    return 0;
  }
  bool actions = false, markup = false;
  if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
    const char* capability = nullptr;
    while (sd_bus_message_read(reply, "s", &capability) > 0) {
      actions = actions || std::strcmp(capability, "actions") == 0;
      markup = markup || std::strcmp(capability, "body-markup") == 0;
    }
  }
  // An id to replace is the server's that gave it: a server that started
  // since has its own ids, and one of them may be another program's notice.
  const char* sender = sd_bus_message_get_sender(reply);
  if (sender == nullptr || self->server_ != sender || !self->shown_.contains(request->replaces))
    request->replaces = 0;
  // The request moves on to the Notify call; this slot's end must not free it.
  auto* moved = new Request(std::move(*request));
  if (int r = self->sendNotify(moved, actions, markup); r < 0) {
    self->failed(moved, std::strerror(-r));
    delete moved;
  }
  return 0;
}

int Notifier::sendNotify(Request* request, bool actions, bool markup) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, kServerName, kServerPath, kServerInterface,
                                         "Notify");
  if (r < 0) return r;
  MessagePtr m(raw);
  const Notice& n = request->notice;
  const Source& from = source();
  r = sd_bus_message_append(raw, "susss", from.appName.c_str(), request->replaces, "",
                            n.summary.c_str(), (markup ? escapeMarkup(n.body) : n.body).c_str());
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "s");
  for (const NoticeAction& a : n.actions)
    if (r >= 0 && actions) r = sd_bus_message_append(raw, "ss", a.key.c_str(), a.label.c_str());
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
  if (r >= 0 && !from.desktopEntry.empty())
    r = sd_bus_message_append(raw, "{sv}", "desktop-entry", "s", from.desktopEntry.c_str());
  if (r >= 0) r = appendImage(raw, hooks_);
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "i", -1);
  if (r < 0) return r;
  if (!actions) request->notice.actions.clear();
  return sendWith(raw, Guarded<onNotified>, request);
}

int Notifier::onNotified(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* request = static_cast<Request*>(userdata);
  Notifier* self = request->notifier;
  uint32_t id = 0;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    self->failed(request, e && e->message ? e->message : "no answer");
    return 0;
  }
  const char* sender = sd_bus_message_get_sender(reply);
  if (sd_bus_message_read(reply, "u", &id) < 0 || id == 0 || sender == nullptr) {
    self->failed(request, "the server gave no id");
    return 0;
  }
  // Ids are the server's: another server's ids mean nothing to this one.
  if (self->server_ != sender) {
    self->shown_.clear();
    self->server_ = sender;
  }
  // A replaced notice that got a new id may still be on screen: its id is
  // kept until the server says it closed.
  self->shown_[id] = std::move(request->notice.actions);
  if (request->shown) request->shown(id);
  return 0;
}

void Notifier::Close(uint32_t id) {
  if (shown_.erase(id) == 0) return;
  sd_bus_call_method_async(bus_, nullptr, kServerName, kServerPath, kServerInterface,
                           "CloseNotification", nullptr, nullptr, "u", id);
}

// Only the server that gave an id speaks for it: any peer can send a signal
// that looks like the server's straight to us.
bool Notifier::fromServer(sd_bus_message* m) const {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr && !server_.empty() && server_ == sender;
}

int Notifier::onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Notifier*>(userdata);
  uint32_t id = 0;
  const char* key = nullptr;
  if (!self->fromServer(m) || sd_bus_message_read(m, "us", &id, &key) < 0) return 0;
  const auto it = self->shown_.find(id);
  if (it == self->shown_.end()) return 0;
  for (const NoticeAction& action : it->second) {
    if (action.key != key || !action.run) continue;
    if (!self->hooks_.run || !self->hooks_.run(action)) {
      const std::string text = fmt::format("{}refused a notification's action", names::kLogPrefix);
      logger::PostLimited(text, text);
    }
  }
  return 0;
}

// Servers that can say it send the token for the window an action opens
// just before ActionInvoked: the page then comes to the front.
int Notifier::onActivationToken(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Notifier*>(userdata);
  uint32_t id = 0;
  const char* token = nullptr;
  if (self->fromServer(m) && sd_bus_message_read(m, "us", &id, &token) >= 0 &&
      self->shown_.contains(id) && self->hooks_.offerToken)
    self->hooks_.offerToken(token);
  return 0;
}

int Notifier::onClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Notifier*>(userdata);
  uint32_t id = 0;
  if (self->fromServer(m) && sd_bus_message_read(m, "u", &id) >= 0) self->shown_.erase(id);
  return 0;
}

// The server went away, or another took its name: the ids it gave are gone.
int Notifier::onServerOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Notifier*>(userdata);
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (!ReadOwnerChange(m, &oldOwner, &newOwner)) return 0;
  if (self->server_ == oldOwner) {
    self->server_.clear();
    self->shown_.clear();
  }
  return 0;
}

// The server's signals are listened to from the first notice on: a tray
// that never shows one wakes for none.
void Notifier::watch() {
  if (actionSlot_) return;
  sd_bus_slot* slot = nullptr;
  sd_bus_match_signal(bus_, &slot, nullptr, kServerPath, kServerInterface, "ActionInvoked",
                      Guarded<onActionInvoked>, this);
  actionSlot_.reset(slot);
  slot = nullptr;
  sd_bus_match_signal(bus_, &slot, nullptr, kServerPath, kServerInterface, "ActivationToken",
                      Guarded<onActivationToken>, this);
  tokenSlot_.reset(slot);
  slot = nullptr;
  sd_bus_match_signal(bus_, &slot, nullptr, kServerPath, kServerInterface, "NotificationClosed",
                      Guarded<onClosed>, this);
  closedSlot_.reset(slot);
  WatchNameOwner(bus_, ownerSlot_, kServerName, Guarded<onServerOwnerChanged>, this);
}

}  // namespace notify
