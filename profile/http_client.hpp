// The tray's HTTP client for subscriptions, on libcurl. Two roads: direct (honouring the
// proxy that the environment names: http_proxy, https_proxy, no_proxy) and through an HTTP
// proxy, which for the usage query is the core's own port. Only http and https are spoken, also
// across redirects. Calls block the calling thread; never call them on an io thread.
//
//   auto r = Get({.Url = url, .UserAgent = "vorla", .Timeout = std::chrono::seconds(20)});
//   if (r && r->Status == 200) use(r->Body);
//   auto h = r->Header("Subscription-Userinfo");
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace tray::profile {

using core::common::errors::Result;

struct Request {
  std::string Url;
  std::string UserAgent;
  std::chrono::milliseconds Timeout{20000};  // the whole exchange, redirects included
  // "http://127.0.0.1:7890" to go through that proxy; empty for the direct road.
  std::string Proxy;
  // A body longer than this fails the request instead of filling memory.
  size_t MaxBody = 64 << 20;
};

struct Reply {
  long Status = 0;
  std::string Body;
  // The headers of the last response (after redirects), in order.
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first value of the header, its name matched without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

// One GET. A transfer failure (no connection, time limit, a scheme other than http or https,
// too long a body) is an error whose text names no URL; a reply of any status is a Reply.
Result<Reply> Get(const Request& req);

}  // namespace tray::profile
