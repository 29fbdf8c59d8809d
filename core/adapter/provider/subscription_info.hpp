// Traffic figures a subscription service reports in its "subscription-userinfo" header.
//
//   auto info = NewSubscriptionInfo("upload=1; download=2; total=3; expire=4");
//   // Result<std::optional<SubscriptionInfo>>: none when the header has another form
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::adapter::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;  // 0 when the header names none

  // {"Upload", "Download", "Total", "Expire"}, in that order.
  boost::json::object MarshalJSON() const;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Reads "upload=N; download=N; total=N" (and "expire=N" if present) anywhere in the value,
// without regard to letter case. Another form gives none and no error; a number beyond the
// signed 64-bit range gives the number parser's error.
Result<std::optional<SubscriptionInfo>> NewSubscriptionInfo(std::string_view header);

// Asks url for its "subscription-userinfo" header through the core's HTTP client, within 90
// seconds: with the User-Agent "vorla", then "Quantumultx" when the header is missing. When a
// header came, store gets its parsed value (none when it has another form; a number out of
// range is also logged). A failed request or a missing header stores nothing. Bodies are
// never read.
common::task::Task<void> fetchSubscriptionInfo(std::string url,
                                               std::function<void(std::optional<SubscriptionInfo>)> store);

}  // namespace core::adapter::provider
