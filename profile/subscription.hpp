// Profiles from subscription URLs: the download that creates or refreshes a profile, and the
// subscription's traffic and expiry from its "Subscription-Userinfo" reply header.
//
//   if (UpdateConfig("work", "https://sub.example/link?token=...")) ApplyConfig("work", true);
//   auto usage = UpdateSubscriptionUserInfo();   // empty texts when there is none
//
// Both block the calling thread (up to 20 and 2 x 5 seconds); never call them on an io thread.
// URLs and bodies never reach a log line: links are logged without their token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::profile {

using core::common::errors::Result;
using core::common::errors::Status;

struct SubscriptionUserInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Unused = 0;
  int64_t Used = 0;
  int64_t ExpireUnix = 0;  // seconds since 1970; 0 when none
  std::string UsedInfo;    // human-readable sizes, and the expiry as a local date or "None"
  std::string UnusedInfo;
  std::string ExpireInfo;
};

// Downloads the subscription directly (or through the proxy the environment names) and writes
// the profile name.yaml with the header line. Only a reply of status 200 whose body holds
// "proxy-groups" and reads as a YAML mapping replaces the profile; every other outcome leaves
// the old file as it was and gives false.
bool UpdateConfig(std::string_view name, std::string_view url);

// The download and check of UpdateConfig without the write: the body, or why not. For the
// URL-scheme import, which writes what it downloads with the same header line.
Result<std::string> FetchSubscription(std::string_view url);

// The usage of the current profile's subscription: the URL from the header among the first
// 10 lines, asked through the core's own proxy port. An empty record when there is none or
// the query fails; a successful one also becomes LastSubscriptionUserInfo.
SubscriptionUserInfo UpdateSubscriptionUserInfo();
std::optional<SubscriptionUserInfo> LastSubscriptionUserInfo();

// The record of a header value "upload=1; download=2; total=3; expire=4".
SubscriptionUserInfo ParseSubscriptionUserInfo(std::string_view header);

// The proxy address of the core's own listener: "http://HOST:PORT" with the controller host
// and the mixed port the core has bound, else its HTTP port; an error when it has neither.
Result<std::string> CoreProxyAddress();

// The "Subscription-Userinfo" value of the subscription, asked through the core's proxy with
// the user agent "Vorla" and, when that gives none, "Quantumultx".
Result<std::string> httpClientProxy(std::string_view url);

}  // namespace tray::profile
