#include "core/transport/vmess/httphead.hpp"

#include <algorithm>

#include "core/component/http/head.hpp"

namespace core::transport::vmess {

common::task::Task<Result<std::string>> ReadHeadLine(common::net::BufferedReader& r) {
  auto line = co_await component::http::ReadLine(r, common::net::BufferedReader::kSize);
  if (!line) {
    if (line.error() == component::http::ErrHeadTooLarge) co_return Fail(common::net::ErrBufferFull);
    co_return Fail(line.error());
  }
  line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  co_return std::move(*line);
}

common::task::Task<Status> SkipHead(common::net::BufferedReader& r) {
  auto head = co_await component::http::ReadHead(r, kMaxHead);
  if (!head && head.error() == component::http::ErrHeadTooLarge) co_return Fail("http: response head too long");
  if (!head) co_return Fail(head.error());
  co_return Status{};
}

bool ValidHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace core::transport::vmess
