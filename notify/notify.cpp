/*
 * Shows desktop notifications over the D-Bus session bus. The public calls turn an option, an
 * overlay or an update result into translated text and pass it to PushWithLine, which puts a
 * dashed line above it and hands the sending to trayicon::Go. PushMessage makes the actual call
 * and waits for the answer. The delayed variants sleep first and then take the same path. The
 * application id is the one piece of state that changes, and a mutex guards it.
 */
#include "notify/notify.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/format/format.hpp"
#include "log/log.hpp"
#include "notify/text.hpp"
#include "static/icon.hpp"
#include "trayicon/menu_item.hpp"

namespace tray::notify {

using core::common::format::Sprintf;

namespace {

constexpr std::string_view kLine = "--------------------\n";

std::mutex gAppMu;
std::string gAppId;

// Worked out on first use and then kept, unless SetAppId has set one. The path of the running
// executable serves as the id, with a fixed name when the link cannot be read. A copy is returned,
// so callers hold no reference to text that the mutex guards.
std::string appId() {
  std::lock_guard lock(gAppMu);
  if (gAppId.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    gAppId = ec ? "vorla-tiko" : exe.string();
  }
  return gAppId;
}

// The option's values and their message keys.
const std::map<std::pair<std::string_view, std::string_view>, std::string_view>& trayMenuKeys() {
  // The views point at string literals, which live as long as the program, so the map can hold
  // them without copies.
  static const std::map<std::pair<std::string_view, std::string_view>, std::string_view> keys{
      {{"sys", "on"}, "NOTIFY.MESSAGE.SYS.ON"},
      {{"sys", "off"}, "NOTIFY.MESSAGE.SYS.OFF"},
      {{"cron", "on"}, "NOTIFY.MESSAGE.CRON.ON"},
      {{"cron", "off"}, "NOTIFY.MESSAGE.CRON.OFF"},
      {{"proxy", "direct"}, "NOTIFY.MESSAGE.MODE.DIRECT"},
      {{"proxy", "rule"}, "NOTIFY.MESSAGE.MODE.RULE"},
      {{"proxy", "global"}, "NOTIFY.MESSAGE.MODE.GLOBAL"},
      {{"autosys", "on"}, "NOTIFY.MESSAGE.AUTOSYS.ON"},
      {{"autosys", "off"}, "NOTIFY.MESSAGE.AUTOSYS.OFF"},
      {{"startup", "on"}, "NOTIFY.MESSAGE.STARTUP.ON"},
      {{"startup", "off"}, "NOTIFY.MESSAGE.STARTUP.OFF"},
  };
  return keys;
}

const std::map<std::pair<std::string_view, std::string_view>, std::string_view>& mixinKeys() {
  static const std::map<std::pair<std::string_view, std::string_view>, std::string_view> keys{
      {{"general", "on"}, "NOTIFY.MESSAGE.MIXIN.GENERAL.ON"}, {{"general", "off"}, "NOTIFY.MESSAGE.MIXIN.GENERAL.OFF"},
      {{"tun", "on"}, "NOTIFY.MESSAGE.MIXIN.TUN.ON"},         {{"tun", "off"}, "NOTIFY.MESSAGE.MIXIN.TUN.OFF"},
      {{"dns", "on"}, "NOTIFY.MESSAGE.MIXIN.DNS.ON"},         {{"dns", "off"}, "NOTIFY.MESSAGE.MIXIN.DNS.OFF"},
  };
  return keys;
}

// A pair that is not in the table gives an empty text, not an error; a notification built from it
// shows only the dashed line.
std::string lookup(const std::map<std::pair<std::string_view, std::string_view>, std::string_view>& keys,
                   std::string_view name, std::string_view value) {
  auto it = keys.find({name, value});
  return it == keys.end() ? std::string() : Text(it->second);
}

void later(std::chrono::milliseconds delay, std::function<void()> f) {
  // The sleep is part of the function handed over, and f is moved into it, so nothing refers back
  // to the caller's variables.
  trayicon::Go([delay, f = std::move(f)] {
    std::this_thread::sleep_for(delay);
    f();
  });
}

}  // namespace

// Setting an empty id makes the next appId call look up the executable again.
void SetAppId(std::string id) {
  std::lock_guard lock(gAppMu);
  gAppId = std::move(id);
}

void PushMessage(const std::string& title, const std::string& message) {
  auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "Notify");
  // The order and the exact integer types follow the Notify signature. The 0 means that no earlier
  // notification is replaced, and the -1 leaves the display time to the notification server.
  call << QString::fromStdString(appId()) << uint(0) << QString::fromStdString(static_::NotifyIconPath())
       << QString::fromStdString(title) << QString::fromStdString(message) << QStringList() << QVariantMap() << int(-1);
  // Blocks for up to 10 seconds when the server does not answer, so a direct caller of PushMessage
  // has to be able to wait.
  auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
  // A timeout or an absent service also arrives here as an error message. It is logged and the
  // caller is not told.
  if (reply.type() != QDBusMessage::ReplyMessage) {
    log::Errorln("[%s] Notify Push error: %v", "notify", reply.errorMessage().toStdString());
  }
}

void PushWithLine(const std::string& title, const std::string& text) {
  std::string message = std::string(kLine) + text;
  // Title and message are captured by value, because the function may run after the references
  // passed in have ended.
  trayicon::Go([title, message] { PushMessage(title, message); });
}

void PushError(const std::string& title, const std::string& text) {
  // An empty title selects the translated default; the error notifier set in main relies on this.
  PushWithLine(title.empty() ? Text("NOTIFY.MESSAGE.ERROR_TITLE") : title, text);
}

std::string TrayMenuText(std::string_view option, std::string_view value) {
  return lookup(trayMenuKeys(), option, value);
}

std::string MixinText(std::string_view overlay, std::string_view value) { return lookup(mixinKeys(), overlay, value); }

void DoTrayMenu(std::string_view option, std::string_view value) {
  PushWithLine(Text("NOTIFY.MESSAGE.TITLE"), TrayMenuText(option, value));
}

void DoTrayMenuDelay(std::string_view option, std::string_view value, std::chrono::milliseconds delay) {
  // The views are copied into strings to outlast the delay. DoTrayMenu looks the texts up only
  // after the wait, so they reflect the language at that time.
  later(delay, [o = std::string(option), v = std::string(value)] { DoTrayMenu(o, v); });
}

void DoTrayMenuMixin(std::string_view overlay, std::string_view value) {
  PushWithLine(Text("NOTIFY.MESSAGE.TITLE"), MixinText(overlay, value));
}

void DoTrayMenuMixinDelay(std::string_view overlay, std::string_view value, std::chrono::milliseconds delay) {
  later(delay, [o = std::string(overlay), v = std::string(value)] { DoTrayMenuMixin(o, v); });
}

void PushFlowInfo(const std::string& used, const std::string& unused, const std::string& expiry) {
  // Gives three lines of label and value, joined by a full-width colon.
  PushWithLine(Text("NOTIFY.MESSAGE.FLOW.TITLE"),
               Sprintf("%s：%s\n%s：%s\n%s：%s", Text("NOTIFY.MESSAGE.FLOW.USED"), used,
                       Text("NOTIFY.MESSAGE.FLOW.UNUSED"), unused, Text("NOTIFY.MESSAGE.FLOW.EXPIRATION"), expiry));
}

std::string ProfileFinishedText(std::string_view firstKey, int successes, int failures) {
  std::string first = Text(firstKey) + "\n";
  // With no failures the number of successes is not shown. With 3 successes and 1 failure the text
  // is the first line, then one starting "[3]" and one starting "[1]".
  if (failures <= 0) {
    return first + Text("NOTIFY.MESSAGE.CRON.FINISH.ALL");
  }
  return Sprintf("%s[%d] %s\n[%d] %s", first, successes, Text("NOTIFY.MESSAGE.CRON.NUM.SUCCESS"), failures,
                 Text("NOTIFY.MESSAGE.CRON.NUM.FAIL"));
}

void PushProfileUpdateFinished(int successes, int failures) {
  PushWithLine(Text("NOTIFY.MESSAGE.CRON.TITLE"),
               ProfileFinishedText("NOTIFY.MESSAGE.UPDATE.FINISH", successes, failures));
}

// Shares its title with PushProfileUpdateFinished; only the first line tells a scheduled run from
// the other kind.
void PushProfileCronFinished(int successes, int failures) {
  PushWithLine(Text("NOTIFY.MESSAGE.CRON.TITLE"),
               ProfileFinishedText("NOTIFY.MESSAGE.CRON.FINISH", successes, failures));
}

}  // namespace tray::notify
