#include "core/component/http/head.hpp"

#include <algorithm>

namespace core::component::http {

namespace net = common::net;

const Error ErrHeadTooLarge = Error::Sentinel("http: head too large");

namespace {

const Error errPartialHead = Error::Sentinel("http: incomplete head");

// Waits until c's buffer holds bytes; the stream's error when it ends or times out first.
Task<Status> fill(net::BufferedReader& c) {
  if (c.Buffered() > 0) co_return Status{};
  auto p = co_await c.Peek(1);
  if (p.data.empty()) co_return Fail(p.err.value_or(common::errors::ErrUnexpectedEOF));
  co_return Status{};
}

// Collects bytes from c into out until end(out, from) finds where the text ends (the index
// past it, searching from `from` on), taking nothing past that point.
template <class End>
Task<Status> collect(net::BufferedReader& c, std::string& out, size_t limit, End end, bool skipLeadingLines) {
  for (;;) {
    if (auto st = co_await fill(c); !st) {
      if (out.empty()) co_return st;
      co_return Fail(common::errors::WrapAs(st.error(), errPartialHead));
    }
    auto waiting = c.BufferedBytes();
    const size_t before = out.size();
    const size_t take = std::min(waiting.size(), limit + 1 - before);
    out.append(reinterpret_cast<const char*>(waiting.data()), take);
    size_t skipped = 0;
    if (skipLeadingLines) {
      // Empty lines before a request line are allowed; a lone CR may be the start of one.
      while (skipped < out.size() &&
             (out[skipped] == '\n' || (out[skipped] == '\r' && skipped + 1 < out.size() && out[skipped + 1] == '\n'))) {
        skipped += out[skipped] == '\r' ? 2 : 1;
      }
    }
    const size_t from = before > skipped + 3 ? before - 3 : skipped;
    const size_t stop = end(out, from);
    if (stop != std::string::npos && stop > before) {
      if (stop - skipped > limit) co_return Fail(ErrHeadTooLarge);
      // Only the bytes up to the end are the head's; the rest stay for the next reader.
      if (auto d = co_await c.Discard(stop - before); !d) co_return Fail(d.error());
      out.resize(stop);
      out.erase(0, skipped);
      co_return Status{};
    }
    if (auto d = co_await c.Discard(take); !d) co_return Fail(d.error());
    out.erase(0, skipped);
    if (out.size() > limit) co_return Fail(ErrHeadTooLarge);
  }
}

}  // namespace

Task<Result<std::string>> ReadHead(net::BufferedReader& c, size_t limit) {
  std::string head;
  auto end = [](const std::string& s, size_t from) -> size_t {
    for (size_t i = s.find('\n', from); i != std::string::npos; i = s.find('\n', i + 1)) {
      if (i >= 1 && s[i - 1] == '\n') return i + 1;
      if (i >= 2 && s[i - 1] == '\r' && s[i - 2] == '\n') return i + 1;
    }
    return std::string::npos;
  };
  if (auto st = co_await collect(c, head, limit, end, true); !st) co_return Fail(st.error());
  co_return head;
}

Task<Result<std::string>> ReadLine(net::BufferedReader& c, size_t limit) {
  std::string line;
  auto end = [](const std::string& s, size_t from) -> size_t {
    size_t i = s.find('\n', from);
    return i == std::string::npos ? i : i + 1;
  };
  if (auto st = co_await collect(c, line, limit, end, false); !st) co_return Fail(st.error());
  co_return line;
}

std::string WriteHead(std::string_view startLine, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out(startLine);
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out + "\r\n";
}

bool HeadStarted(const Error& e) { return e == errPartialHead || e == ErrHeadTooLarge; }

}  // namespace core::component::http
