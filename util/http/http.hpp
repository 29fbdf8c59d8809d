// HTTP helpers of the tray: requests that carry the program's user agent, the test that a text
// is a subscription link, and closing a response on every way out.
//
//   auto req = http::NewRequest("GET", url, std::nullopt);          // Result<Request>
//   http::AddVorlaHeader(*req);
//   auto resp = co_await core::component::http::HttpRequest(ctx, req->URL, req->Method, req->Header, req->Body);
//   http::DeferSafeCloseResponseBody(resp->get());
//   if (http::IsURL(text)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/component/http/http.hpp"

namespace tray::util::http {

// A request as the core's HTTP client takes it. It has no deadline of its own: the caller's
// context bounds it.
struct Request {
  std::string Method;
  std::string URL;
  core::component::http::Header Header;
  std::optional<std::string> Body;
};

// A request for an absolute http or https URL; the URL parser's error otherwise.
core::Result<Request> NewRequest(std::string_view method, std::string_view url, std::optional<std::string> body);
// Adds the header "User-Agent: vorla" (beside any value already there).
Request& AddVorlaHeader(Request& req);

// Closes the response's body; nothing for an absent response.
core::Status SafeCloseResponseBody(core::component::http::Response* resp);
// The same, logging a failure as a warning.
void DeferSafeCloseResponseBody(core::component::http::Response* resp);

// The pattern of subscription links:
// ^(https?|ftp|file)://[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|.]
inline constexpr std::string_view kURLPattern =
    "^(https?|ftp|file)://[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|.]";
// Whether text starts with a link of that pattern.
bool IsURL(std::string_view text);

}  // namespace tray::util::http
