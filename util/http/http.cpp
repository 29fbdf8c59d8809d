/*
 * Prepares and checks requests for the core's HTTP client, recognises links, and closes responses.
 * Nothing here sends a request.
 */
#include "util/http/http.hpp"

#include <re2/re2.h>

#include "core/component/http/url.hpp"
#include "log/log.hpp"

namespace tray::util::http {

namespace {

const re2::RE2& urlRegexp() {
  static const re2::RE2 re{std::string(kURLPattern)};
  return re;
}

}  // namespace

core::Result<Request> NewRequest(std::string_view method, std::string_view url, std::optional<std::string> body) {
  // Parsing serves as a check alone; the request keeps the URL text as it was given.
  if (auto parsed = core::component::http::ParseRequestURL(url); !parsed) return core::Fail(parsed.error());
  return Request{.Method = std::string(method), .URL = std::string(url), .Header = {}, .Body = std::move(body)};
}

Request& AddVorlaHeader(Request& req) {
  req.Header["User-Agent"].push_back("vorla");
  return req;
}

core::Status SafeCloseResponseBody(core::component::http::Response* resp) {
  if (resp) resp->Close();
  return {};
}

void DeferSafeCloseResponseBody(core::component::http::Response* resp) {
  if (auto st = SafeCloseResponseBody(resp); !st) log::Warnln("%s", st.error().Message());
}

bool IsURL(std::string_view text) { return re2::RE2::PartialMatch(text, urlRegexp()); }

}  // namespace tray::util::http
