/*
 * Puts an HTTP/1.1 request head before the first bytes written and drops the response head before
 * the first bytes read. Each direction has its own flag and does not wait for the other. Building
 * the head needs no connection, only the configuration and the size of the first write.
 */
#include "core/transport/vmess/http.hpp"

#include <algorithm>

#include "core/common/format/format.hpp"
#include "core/common/net/bufio.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/vmess/httphead.hpp"
#include "core/transport/vmess/random.hpp"

namespace core::transport::vmess {

using common::task::Task;

namespace {

constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

// v must not be empty, which callers check first; the result refers into v.
const std::string& pick(const std::vector<std::string>& v) { return v[RandIndex(v.size())]; }

class HttpConn final : public net::ConnWrapper {
 public:
  // The base is built before the members, so conn_ is already set when reader_ takes it.
  HttpConn(net::ConnPtr c, HTTPConfig cfg) : net::ConnWrapper(std::move(c)), cfg_(std::move(cfg)), reader_(*conn_) {}

  // Content-Length covers the first buffer only; later writes pass as they are. The flag is set
  // after the write succeeded, so a failed first write leaves the next one to build a new head.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (whandshake_) co_return co_await conn_->Write(buf);
    auto head = detail::BuildCamouflageHead(cfg_, buf.size());
    if (!head) co_return Fail(head.error());
    head->append(reinterpret_cast<const char*>(buf.data()), buf.size());
    const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(head->data()), head->size());
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    whandshake_ = true;
    // The caller's bytes are counted without the head: a first write of 4 bytes returns 4.
    co_return buf.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!headRead_) {
      if (auto st = co_await SkipHead(reader_); !st) co_return Fail(st.error());
      headRead_ = true;
    }
    // Reading stays on reader_ after the head, since it may already hold stream bytes that arrived
    // with it.
    co_return co_await reader_.Read(buf);
  }

 private:
  HTTPConfig cfg_;
  common::net::BufferedReader reader_;
  bool whandshake_ = false;
  bool headRead_ = false;
};

}  // namespace

namespace detail {

Result<std::string> BuildCamouflageHead(const HTTPConfig& cfg, size_t n) {
  std::string path = cfg.Path.empty() ? "/" : pick(cfg.Path);
  // An entry "video" becomes "/video", and an empty entry "/".
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  std::string host = cfg.Host;
  std::string userAgent(kDefaultUserAgent);
  std::vector<std::pair<std::string, std::string>> others;
  for (const auto& [name, values] : cfg.Headers) {
    std::string canon = component::http::CanonicalHeaderKey(name);
    if (canon == "Host") {
      if (!values.empty()) host = pick(values);
      continue;
    }
    if (values.empty()) continue;
    const std::string& v = pick(values);
    // Checked before the names are sorted out below, so a bad User-Agent is refused too, as is a
    // bad Content-Length, though that one is then dropped in favour of n.
    if (!ValidHeaderText(canon) || canon.find(':') != std::string::npos || !ValidHeaderText(v)) {
      return Fail(Sprintf("invalid header %q", name));
    }
    if (canon == "User-Agent") {
      userAgent = v;
    } else if (canon != "Content-Length") {
      others.emplace_back(std::move(canon), v);
    }
  }
  // A space would end the request target early.
  if (!ValidHeaderText(path) || path.find(' ') != std::string::npos || !ValidHeaderText(host)) {
    return Fail(Sprintf("invalid camouflage request for %q", host));
  }
  // Makes the order of the fields independent of the order in cfg.Headers.
  std::sort(others.begin(), others.end());
  std::vector<std::pair<std::string, std::string>> fields{{"Host", host}, {"User-Agent", userAgent}};
  if (n > 0) fields.emplace_back("Content-Length", std::to_string(n));
  fields.insert(fields.end(), others.begin(), others.end());
  return component::http::WriteHead("GET " + path + " HTTP/1.1", fields);
}

}  // namespace detail

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HttpConn>(std::move(conn), std::move(cfg));
}

}  // namespace core::transport::vmess
