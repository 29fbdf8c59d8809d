/*
 * Turns a subscription URL into a profile on disk and reads the usage figures its server reports.
 * UpdateConfig resolves the target path, lets FetchSubscription download and check the body, and
 * writes it behind a header line that holds the URL. UpdateSubscriptionUserInfo later finds that
 * URL again in the current profile, asks for the usage through the core's own listener and parses
 * the reply header. The last successful record is kept under a mutex, so readers on other threads
 * get it without a request.
 */
#include "profile/subscription.hpp"

#include <charconv>
#include <ctime>
#include <fstream>
#include <mutex>

#include "app/notify.hpp"
#include "config/config.hpp"
#include "constant/controller.hpp"
#include "constant/path.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "core/common/value/yaml.hpp"
#include "core/listener/listener.hpp"
#include "profile/http_client.hpp"
#include "profile/name.hpp"
#include "profile/profile.hpp"
#include "profile/write.hpp"
#include "util/file/file.hpp"
#include "util/http/redact.hpp"
#include "log/log.hpp"

namespace tray::profile {

namespace {

using core::common::errors::Error;
using core::common::format::Errorf;
using core::common::format::Sprintf;

constexpr auto kDownloadLimit = std::chrono::seconds(20);
constexpr auto kUsageLimit = std::chrono::seconds(5);

// Guards last, which stays empty until a query first succeeds; a failed one leaves the earlier
// record in place.
std::mutex lastMu;
std::optional<SubscriptionUserInfo> last;

bool httpScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The whole text has to be a decimal number that fits: "abc", "12x", an empty text and an
// out-of-range value all give 0.
int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string localDate(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "None";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

Result<std::string> FetchSubscription(std::string_view url) {
  if (!httpScheme(url)) return std::unexpected(Errorf("only http and https subscriptions are supported"));
  auto reply = Get({.Url = std::string(url), .UserAgent = "vorla", .Timeout = kDownloadLimit});
  // A failed request and a reply with another status both end here, before the body is looked at.
  if (!reply) return std::unexpected(reply.error());
  if (reply->Status != 200) return std::unexpected(Errorf("the server answered with status %d", reply->Status));
  // Only a whole profile document may replace a profile.
  if (reply->Body.find("proxy-groups") == std::string::npos) {
    log::Errorln("[profile] format is not supported");
    return std::unexpected(Errorf("format is not supported"));
  }
  // The text search above also accepts broken documents such as "proxy-groups: [unclosed"; parsing
  // rejects those, and the mapping check rejects a plain scalar or a list.
  auto doc = core::common::value::FromYamlText(reply->Body);
  if (!doc || !doc->IsMapping()) {
    log::Errorln("[profile] format is not supported");
    return std::unexpected(Errorf("format is not supported"));
  }
  return std::move(reply->Body);
}

bool UpdateConfig(std::string_view name, std::string_view url) {
  // Resolving the name first means a rejected one costs no request and touches no file.
  auto path = ProfilePath(name);
  if (!path) {
    log::Errorln("[profile] %s", path.error());
    return false;
  }
  auto body = FetchSubscription(url);
  if (!body) {
    log::Errorln("[profile] update %s from %s failed: %s", std::string(name), util::http::RedactURL(url), body.error());
    return false;
  }
  // The old profile is touched only here, after the download has passed its checks. The header
  // line goes in front because UpdateSubscriptionUserInfo looks for the URL near the top of the
  // file.
  if (auto st = WriteProfile(*path, HeaderLine(url) + *body); !st) {
    log::Errorln("[profile] copy error: %v", st.error());
    return false;
  }
  return true;
}

SubscriptionUserInfo ParseSubscriptionUserInfo(std::string_view header) {
  SubscriptionUserInfo info;
  size_t start = 0;
  // The bound includes the size, so an empty header makes one round with an empty part, which is
  // skipped. After the last part, start is size + 1 and the loop ends.
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view part = header.substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = part.substr(eq + 1);
    value = value.substr(0, value.find('='));
    const int64_t n = number(trimSpaces(value));
    // The key is searched for within the part, so the space after a semicolon, as in "
    // download=2", needs no trimming.
    if (part.find("upload") != std::string_view::npos) {
      info.Upload = n;
    } else if (part.find("download") != std::string_view::npos) {
      info.Download = n;
    } else if (part.find("total") != std::string_view::npos) {
      info.Total = n;
    } else if (part.find("expire") != std::string_view::npos) {
      info.ExpireUnix = n;
    }
  }
  info.Used = info.Upload + info.Download;
  // Goes negative when more was used than allowed: 600 up and 600 down of 1000 give -200.
  info.Unused = info.Total - info.Used;
  info.UsedInfo = util::file::FormatHumanizedFileSize(info.Used);
  info.UnusedInfo = util::file::FormatHumanizedFileSize(info.Unused);
  info.ExpireInfo = info.ExpireUnix > 0 ? localDate(info.ExpireUnix) : "None";
  return info;
}

Result<std::string> CoreProxyAddress() {
  const auto ports = core::listener::GetPorts();
  const int port = ports.MixedPort > 0 ? ports.MixedPort : ports.Port;
  if (port <= 0) return std::unexpected(Errorf("the core has no HTTP or mixed port open"));
  std::string host = constant::ControllerHost();
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return Sprintf("http://%s:%d", host, port);
}

Result<std::string> httpClientProxy(std::string_view url) {
  auto proxy = CoreProxyAddress();
  if (!proxy) return std::unexpected(proxy.error());
  for (const char* agent : {"Vorla", "Quantumultx"}) {
    auto reply = Get({.Url = std::string(url), .UserAgent = agent, .Timeout = kUsageLimit, .Proxy = *proxy});
    // A failed request ends the query at once; the second agent is tried only after a reply whose
    // header is missing or blank.
    if (!reply) return std::unexpected(reply.error());
    const std::string value = reply->Header("Subscription-Userinfo").value_or("");
    if (!trimSpaces(value).empty() || std::string_view(agent) == "Quantumultx") return value;
  }
  return std::string();
}

SubscriptionUserInfo UpdateSubscriptionUserInfo() {
  // The name comes from the settings file: it passes the same check as any other.
  auto path = ProfilePath(config::GetProfile());
  std::ifstream in;
  if (path) in.open(*path);
  if (!path || !in) {
    const Error why = path ? core::common::utils::PathError("open", *path, errno) : path.error();
    const std::string text = Sprintf("[%s] OpenFile error: %v", "profile.subscription", why);
    log::Errorln("%s", text);
    app::NotifyError(text);
    return {};
  }
  std::string url;
  std::string line;
  for (int i = 0; i < 10 && url.empty(); ++i) {
    // A file that ends within its first ten lines without a URL stops here; a longer one leaves
    // the loop with an empty url.
    if (!std::getline(in, line)) {
      log::Errorln("[profile] updateSubscriptionUserInfo ReadLine error: %v", "EOF");
      return {};
    }
    url = GetTagLineUrl(line);
  }
  if (url.empty()) return {};
  auto header = httpClientProxy(url);
  if (!header || trimSpaces(*header).empty()) return {};
  SubscriptionUserInfo info = ParseSubscriptionUserInfo(*header);
  // Taken after the network work, so LastSubscriptionUserInfo does not wait for a running query.
  std::lock_guard lock(lastMu);
  last = info;
  return info;
}

std::optional<SubscriptionUserInfo> LastSubscriptionUserInfo() {
  std::lock_guard lock(lastMu);
  return last;
}

}  // namespace tray::profile
