// The parts of an http or https URL that a request needs, and the form of a URL fit for logs.
//
//   auto u = ParseRequestURL("https://user:pw@[::1]:8443/a?b=c");   // Result<RequestURL>
//   u->DialAddress() == "[::1]:8443";  u->Host == "::1";  u->Target == "/a?b=c";
//   RedactURL("https://user:pw@h.test/sub?token=x") == "https://h.test/sub";
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::component::http {

struct RequestURL {
  std::string Scheme;               // "http" or "https", lower case
  std::string Host;                 // without brackets and port, percent-decoded
  uint16_t Port = 0;                // the URL's, else 80 or 443
  std::string HostHeader;           // host and port as the URL writes them ("[::1]:8443", "h.test")
  std::string Target;               // path and query, "/" when the path is empty
  std::optional<std::string> User;  // percent-decoded user information, when present
  std::string Password;
  std::string Text;  // the normalised URL

  bool TLS() const { return Scheme == "https"; }
  // Host and port joined by a colon, the host in brackets when it holds one.
  std::string DialAddress() const;
};

// The identity of errors for text that is not a URL at all.
extern const Error ErrMalformedURL;

// Parses an absolute http or https URL. Text that is no URL fails with "parse "URL": ..."
// (the URL redacted; identity ErrMalformedURL); a URL that cannot be requested fails with
// "unsupported protocol scheme "ftp"", "http: no Host in request URL" or "invalid port ...".
Result<RequestURL> ParseRequestURL(std::string_view url);

// Resolves a Location header against the URL it answered.
Result<RequestURL> ResolveRedirect(const RequestURL& base, std::string_view location);

// The URL without its user information, query and fragment: what may appear in a log line or
// an error text. Works on text that does not parse as a URL too.
std::string RedactURL(std::string_view url);

}  // namespace core::component::http
