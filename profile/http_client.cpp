/*
 * Runs one blocking GET on a fresh libcurl handle. While curl_easy_perform runs, libcurl passes
 * body pieces and header lines to two callbacks, which collect them in a transfer struct on Get's
 * stack. That struct, and the request it points to, must therefore outlive the perform call. The
 * status is read only after the transfer has succeeded.
 */
#include "profile/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/common/format/format.hpp"

namespace tray::profile {

namespace {

using core::common::format::Errorf;

// Global setup has to be finished before a handle is made; the once flag makes concurrent first
// callers wait for the single run.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct transfer {
  const Request* req = nullptr;
  Reply reply;
  // Tells the size limit apart from other failures, since libcurl sees just a refused write.
  bool tooLong = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  // Tested before appending, so the body never grows past MaxBody, while exactly MaxBody bytes
  // pass: with a limit of 1024 and 1000 bytes held, 24 more fit and 25 end the transfer.
  if (t->reply.Body.size() + len > t->req->MaxBody) {
    t->tooLong = true;
    return 0;  // ends the transfer with a write error
  }
  t->reply.Body.append(data, len);
  return len;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line: keep the last one's only.
  if (line.starts_with("HTTP/")) {
    t->reply.Headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->reply.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // A smaller count would make libcurl abort the transfer, so ignored lines are reported as
  // consumed too.
  return size * n;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

Result<Reply> Get(const Request& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::unexpected(Errorf("http client: cannot start a transfer"));
  CURL* c = h.get();
  transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, req.UserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without CURLOPT_PROXY libcurl takes the environment's proxy variables.
  if (!req.Proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, req.Proxy.c_str());
  const CURLcode rc = curl_easy_perform(c);
  // Comes before the check of rc: the refused write makes rc an error as well, and its general
  // text would hide the limit.
  if (t.tooLong) return std::unexpected(Errorf("http client: body larger than %d bytes", req.MaxBody));
  if (rc != CURLE_OK) {
    // The error buffer may quote the URL; curl's own text for the code names none.
    return std::unexpected(Errorf("http client: %s", curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.Status);
  return std::move(t.reply);
}

}  // namespace tray::profile
