/*
 * Turns the text of a traffic header into four integers and fetches that header over HTTP. Parsing
 * lowers the letter case, matches the text against two patterns and converts the captured digits
 * with one helper, so a text of another form gives an empty optional while a number too large
 * gives an error. Fetching makes one or two requests under a single time limit, hands the first
 * non-empty header to the parser and passes the outcome to the caller's callback.
 */
#include "core/adapter/provider/subscription_info.hpp"

#include <charconv>
#include <string>

#include <re2/re2.h>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"
#include "core/component/http/http.hpp"
#include "core/log/log.hpp"

namespace core::adapter::provider {

namespace {

Result<int64_t> parseInt(const std::string& digits) {
  int64_t v = 0;
  // from_chars stops at the first character it can't use and still reports success: "12x" gives
  // 12. Comparing end with the end of the text is what rejects such input.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Sprintf("strconv.ParseInt: parsing %q: value out of range", digits));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(Sprintf("strconv.ParseInt: parsing %q: invalid syntax", digits));
  }
  return v;
}

const RE2& trafficPattern() {
  // Compiled on first use, then shared by later calls. The separator is a semicolon and exactly
  // one space, so "upload=1;download=2;total=3" does not match.
  static const RE2 re(R"(upload=(\d+); download=(\d+); total=(\d+))");
  return re;
}
const RE2& expirePattern() {
  static const RE2 re(R"(expire=(\d+))");
  return re;
}

}  // namespace

boost::json::object SubscriptionInfo::MarshalJSON() const {
  boost::json::object o;
  o["Upload"] = Upload;
  o["Download"] = Download;
  o["Total"] = Total;
  o["Expire"] = Expire;
  return o;
}

Result<std::optional<SubscriptionInfo>> NewSubscriptionInfo(std::string_view header) {
  const std::string value = common::utils::ToLowerASCII(header);
  std::string up, down, total;
  if (!RE2::PartialMatch(value, trafficPattern(), &up, &down, &total)) return std::optional<SubscriptionInfo>{};
  SubscriptionInfo info;
  // The pattern captured at least one digit for each field, so parseInt can fail here only on
  // range.
  for (auto [text, field] : {std::pair{&up, &info.Upload}, {&down, &info.Download}, {&total, &info.Total}}) {
    auto n = parseInt(*text);
    if (!n) return Fail(n.error());
    *field = *n;
  }
  std::string expire;
  // Searched for on its own, so the expiry may stand before or after the three figures.
  if (RE2::PartialMatch(value, expirePattern(), &expire)) {
    auto n = parseInt(expire);
    if (!n) return Fail(n.error());
    info.Expire = *n;
  }
  return std::optional<SubscriptionInfo>(info);
}

namespace {

// The trimmed header, or "" after a failed request.
common::task::Task<std::string> userinfo(common::task::Context ctx, std::string url, std::string agent) {
  component::http::Header header{{"User-Agent", {std::move(agent)}}};
  auto resp = co_await component::http::HttpRequest(std::move(ctx), std::move(url), "GET", std::move(header));
  if (!resp) co_return std::string();
  std::string v = (*resp)->Get("subscription-userinfo");
  (*resp)->Close();
  // A header of nothing but blanks becomes "", which the caller treats like a missing one.
  const auto first = v.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) co_return std::string();
  co_return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

common::task::Task<void> fetchSubscriptionInfo(std::string url,
                                               std::function<void(std::optional<SubscriptionInfo>)> store) {
  // One limit covers both requests: if the first takes 60 seconds, the second has 30 left.
  auto limit = common::task::Context::WithTimeout(common::task::Context::Background(), std::chrono::seconds(90));
  // By-value arguments of coroutines inside co_await are moved from named locals (GCC 12).
  common::task::Context ctx = limit.first;
  std::string target = url;
  std::string agent = "vorla";
  std::string value = co_await userinfo(std::move(ctx), std::move(target), std::move(agent));
  if (value.empty()) {
    // The first call moved these variables away, so they are filled again from limit.first and
    // url, which were only copied.
    ctx = limit.first;
    target = url;
    agent = "Quantumultx";
    value = co_await userinfo(std::move(ctx), std::move(target), std::move(agent));
  }
  // Cancels the context only after the last request that uses it.
  limit.second();
  if (value.empty()) co_return;
  auto info = NewSubscriptionInfo(value);
  if (!info) {
    log::Warnln("[Provider] get subscription-userinfo: %s", info.error().Message());
    store(std::nullopt);
    co_return;
  }
  store(*info);
}

}  // namespace core::adapter::provider
