// Subscription bodies to proxy entries: a list of share links (ss, ssr, vmess as base64
// JSON or as a URL, vless, trojan, hysteria), one per line and often base64-encoded as a
// whole, becomes the list of mappings a profile's "proxies" would hold.
//
//   auto proxies = convert::ConvertsV2Ray(body);   // Result<std::vector<value::Mapping>>
//   for (const auto& m : *proxies) adapter::ParseProxy(m);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include <functional>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"

namespace core::common::convert {

// The largest subscription body converted; a larger one is refused unread.
inline constexpr size_t kMaxSubscriptionBytes = size_t{32} << 20;

// Told of each rejected line: "error:<why> line:<the link without its user info and query>".
using WarnFunc = std::function<void(std::string_view warning)>;

// One mapping per accepted line, in line order; fails with
// "convert v2ray subscribe error: format invalid" when no line gives one. Rejected lines are told
// to warn (the caller logs them).
Result<std::vector<value::Mapping>> ConvertsV2Ray(std::string_view body, WarnFunc warn = {});

// A random camouflage host name: three, two and eight lower-case letters or digits joined
// by "---" and "-", then a public domain suffix.
std::string RandHost();

// Gives the header set a random desktop browser "User-Agent" unless it has a non-empty one.
void SetUserAgent(boost::beast::http::fields& header);

// The fixed tables behind the two helpers above.
std::span<const std::string> BrowserAgents();
std::span<const std::string_view> HostSuffixes();
// One entry of BrowserAgents chosen uniformly at random.
const std::string& RandomBrowserAgent();

}  // namespace core::common::convert
