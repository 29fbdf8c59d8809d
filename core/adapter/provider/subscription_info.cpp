#include "core/adapter/provider/subscription_info.hpp"

#include <charconv>
#include <string>

#include <re2/re2.h>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"

namespace core::adapter::provider {

namespace {

Result<int64_t> parseInt(const std::string& digits) {
  int64_t v = 0;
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
  for (auto [text, field] : {std::pair{&up, &info.Upload}, {&down, &info.Download}, {&total, &info.Total}}) {
    auto n = parseInt(*text);
    if (!n) return Fail(n.error());
    *field = *n;
  }
  std::string expire;
  if (RE2::PartialMatch(value, expirePattern(), &expire)) {
    auto n = parseInt(expire);
    if (!n) return Fail(n.error());
    info.Expire = *n;
  }
  return std::optional<SubscriptionInfo>(info);
}

}  // namespace core::adapter::provider
