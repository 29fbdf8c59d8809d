/*
 * Puts one request head in front of the first write and takes one response head off the first
 * answer, then forwards both directions to conn_. Each direction has its own flag, so reading does
 * not depend on an earlier write. Response bytes that arrive with the head but do not fit the
 * caller's buffer wait in buf_ from offset_ on, and Read empties them before it touches the
 * connection again.
 */
#include "core/transport/simple-obfs/http.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/common/base64/base64.hpp"
#include "core/component/http/head.hpp"
#include "core/transport/vmess/random.hpp"

namespace core::transport::simple_obfs {

namespace {
constexpr std::string_view kHeadEnd = "\r\n\r\n";
}  // namespace

namespace detail {

std::string BuildRequest(const std::string& host, const std::string& port, std::span<const uint8_t> data) {
  std::array<uint8_t, 16> keyBytes;
  for (size_t i = 0; i < keyBytes.size(); i += 8) {
    const uint64_t r = vmess::Rand64();
    std::memcpy(keyBytes.data() + i, &r, 8);
  }
  const std::string key = common::base64::Encode(
      std::string_view(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size()), common::base64::URLEncoding);
  // The remainders give versions from 7.0.0 to 7.53.1.
  const uint64_t major = (vmess::Rand64() >> 1) % 54, minor = (vmess::Rand64() >> 1) % 2;
  // The port is compared as text: "80" is left out of Host, while "080" gives host:080.
  std::vector<std::pair<std::string, std::string>> fields{
      {"Host", port == "80" ? host : host + ":" + port},
      {"User-Agent", "curl/7." + std::to_string(major) + "." + std::to_string(minor)}};
  if (!data.empty()) fields.emplace_back("Content-Length", std::to_string(data.size()));
  fields.insert(fields.end(), {{"Connection", "Upgrade"}, {"Sec-Websocket-Key", key}, {"Upgrade", "websocket"}});
  std::string req = component::http::WriteHead("GET / HTTP/1.1", fields);
  req.append(reinterpret_cast<const char*>(data.data()), data.size());
  return req;
}

}  // namespace detail

Task<Result<size_t>> HTTPObfs::Write(std::span<const uint8_t> data) {
  if (!firstRequest_) co_return co_await conn_->Write(data);
  firstRequest_ = false;
  const std::string req = detail::BuildRequest(host_, port_, data);
  auto w = co_await conn_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return Fail(w.error());
  // The caller counts only its own bytes, so 7 bytes of data return 7 although the head went out
  // too.
  co_return data.size();
}

Task<Result<size_t>> HTTPObfs::Read(std::span<uint8_t> dst) {
  if (buf_) {
    const size_t n = std::min(dst.size(), buf_.size() - offset_);
    std::memcpy(dst.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buf_.size()) buf_ = {};
    co_return n;
  }
  if (firstResponse_) {
    auto buf = common::pool::Get(kHTTPResponseBuffer);
    auto r = co_await conn_->Read(buf.Bytes());
    if (!r) co_return Fail(r.error());
    const std::string_view got(reinterpret_cast<const char*>(buf.data()), *r);
    const size_t end = got.find(kHeadEnd);
    if (end == std::string_view::npos) co_return Fail(common::errors::ErrEOF);
    // Cleared only once a head is found, so after a failed read the next call still looks for it.
    firstResponse_ = false;
    const size_t start = end + kHeadEnd.size();
    const size_t n = std::min(dst.size(), *r - start);
    std::memcpy(dst.data(), buf.data() + start, n);
    if (start + n < *r) {
      // The buffer is cut to the bytes received, so its size marks the end of the data. With a
      // 60-byte head, 100 data bytes and a 40-byte dst, offset_ becomes 100 and 60 bytes stay.
      buf.Resize(*r);
      buf_ = std::move(buf);
      offset_ = start + n;
    }
    // A head that ends with the bytes read gives no data yet: a stream read returns at least
    // one byte, so the next bytes come from the connection.
    if (n > 0 || dst.empty()) co_return n;
  }
  co_return co_await conn_->Read(dst);
}

}  // namespace core::transport::simple_obfs
