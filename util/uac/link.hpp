// The import link "vorla://install-config?url=...&name=...": its check and decoding.
//
//   auto found = checkProtocol("vorla://install-config?url=https%3A%2F%2Fsub.test%2Fa&name=Home");
//   // found: true, record {Url "https://sub.test/a", Name "Home"}
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::util::uac {

struct VorlaProtocol {
  std::string Url;   // query key "url"
  std::string Name;  // query key "name", optional

  // The record's default text form, the URL without its secrets: "{https://sub.test/a Home}".
  std::string String() const;
};

struct CheckedLink {
  bool Found = false;
  VorlaProtocol Protocol;
};

// Not found (and no error) for an empty link; an error for a link that is not an install link
// or whose url is blank or not a subscription address. An empty name becomes the URL's scheme.
core::Result<CheckedLink> checkProtocol(std::string_view link);

// The query's keys (trimmed) and their first values, percent-decoded with "+" read as a space;
// a malformed escape fails.
core::Result<VorlaProtocol> decodeQuery(std::string_view query);

// The scheme of a subscription address ("http", "https", "ftp", "file"), or "" when the text is
// not one.
std::string subscriptionScheme(std::string_view url);

}  // namespace tray::util::uac
