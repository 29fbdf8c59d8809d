// The Host header of a plain HTTP request, read from the bytes of the client's first data.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "core/common/net/addr.hpp"
#include "core/component/sniffer/sniffer.hpp"

namespace core::component::sniffer {

const Error ErrNotHTTPMethod = Error::Sentinel("not an HTTP method");
const Error ErrHostIsIP = Error::Sentinel("host is ip");

namespace {

namespace net = common::net;

constexpr std::array<std::string_view, 9> kMethods{"get",     "post",    "head",  "put",  "delete",
                                                   "options", "connect", "patch", "trace"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Equal to a lower-case word, letter case of s ignored.
bool equalFold(std::string_view s, std::string_view word) {
  return s.size() == word.size() &&
         std::equal(word.begin(), word.end(), s.begin(), [](char a, char b) { return a == lower(b); });
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isIP(std::string_view s) { return net::ParseIP(s).has_value(); }

// The host of a Host value: the name or address without its port and brackets.
Result<std::string> hostOf(std::string_view raw) {
  auto split = net::SplitHostPort(raw);
  if (split) {
    if (isIP(split->first)) return Fail(ErrHostIsIP);
    return std::move(split->first);
  }
  if (split.error() == net::ErrMissingPort) return parseHost(raw);
  return Fail(split.error());
}

}  // namespace

Status beginWithHTTPMethod(std::span<const uint8_t> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::string_view m : kMethods) {
    if (data.size() < m.size()) return Fail(ErrNoClue);
    if (equalFold(data.substr(0, m.size()), m)) return {};
  }
  return Fail(ErrNotHTTPMethod);
}

Result<std::string> parseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && isIP(host.substr(1, host.size() - 2))) {
    return Fail(ErrHostIsIP);
  }
  if (isIP(host)) return Fail(ErrHostIsIP);
  return std::string(host);
}

Result<std::string> SniffHTTP(std::span<const uint8_t> bytes) {
  if (auto st = beginWithHTTPMethod(bytes); !st) return Fail(st.error());
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  // The request line first, then one header per line up to the first empty line. A line of a
  // lone carriage return is not empty: it is examined (and skipped for want of a colon).
  auto next = data.find('\n');
  if (next == std::string_view::npos) return Fail(ErrNoClue);
  data.remove_prefix(next + 1);
  while (true) {
    next = data.find('\n');
    const std::string_view line = data.substr(0, next);
    if (line.empty()) break;
    if (auto colon = line.find(':'); colon != std::string_view::npos && equalFold(line.substr(0, colon), "host")) {
      return hostOf(toLower(trim(line.substr(colon + 1))));
    }
    if (next == std::string_view::npos) break;
    data.remove_prefix(next + 1);
  }
  return Fail(ErrNoClue);
}

Result<std::string> HTTPSniffer::SniffTCP(std::span<const uint8_t> bytes) const { return SniffHTTP(bytes); }

std::string HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0:
      return "http1";
    case 1:
      return "http2";
    default:
      return "unknown";
  }
}

}  // namespace core::component::sniffer
