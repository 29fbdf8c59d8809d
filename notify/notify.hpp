// Desktop notifications through the freedesktop notification service on the session bus: the
// results of the tray's toggles and mode changes, the subscription's traffic figures, the
// results of subscription updates and error reports. A push never blocks its caller.
//
//   notify::DoTrayMenu("proxy", "rule");            // "Switched Mode: Rule -✅"
//   notify::PushError("", "the settings file cannot be written");
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tray::notify {

// The application name the notifications carry: the program's path as it was started.
void SetAppId(std::string id);

// Shows one notification and waits until the service took it; a failure is logged, not retried.
void PushMessage(const std::string& title, const std::string& message);
// The separator line and the text, pushed from a task of its own.
void PushWithLine(const std::string& title, const std::string& text);
// As PushWithLine; an empty title becomes the localised error title.
void PushError(const std::string& title, const std::string& text);

// The notification for a switched option ("sys", "cron", "proxy", "autosys", "startup"): the
// option's own text for its value, or the separator line alone for any other option or value.
void DoTrayMenu(std::string_view option, std::string_view value);
void DoTrayMenuDelay(std::string_view option, std::string_view value, std::chrono::milliseconds delay);
// The same for an overlay switch ("general", "tun", "dns").
void DoTrayMenuMixin(std::string_view overlay, std::string_view value);
void DoTrayMenuMixinDelay(std::string_view overlay, std::string_view value, std::chrono::milliseconds delay);

// The subscription's used and unused traffic and its expiry.
void PushFlowInfo(const std::string& used, const std::string& unused, const std::string& expiry);
// The result of updating every subscription by hand, and of the scheduled update.
void PushProfileUpdateFinished(int successes, int failures);
void PushProfileCronFinished(int successes, int failures);

// The message texts, as the pushes above make them (for the tests and the callers that log).
std::string TrayMenuText(std::string_view option, std::string_view value);
std::string MixinText(std::string_view overlay, std::string_view value);
std::string ProfileFinishedText(std::string_view firstKey, int successes, int failures);

}  // namespace tray::notify
