#include "util/http/redact.hpp"

#include <cctype>

namespace tray::util::http {

namespace {

bool schemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.'; }

// Where a link that starts at from ends: at a blank, a quote or an angle bracket.
size_t linkEnd(std::string_view text, size_t from) {
  while (from < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[from]);
    if (std::isspace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') break;
    ++from;
  }
  return from;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const std::string_view scheme = url.substr(0, sep + 3);
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t authorityEnd = rest.find('/');
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string out(scheme);
  out += rest;
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t done = 0;
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    size_t start = pos;
    while (start > done && schemeChar(text[start - 1])) --start;
    if (start == pos || std::isalpha(static_cast<unsigned char>(text[start])) == 0) {
      pos += 3;
      continue;
    }
    const size_t end = linkEnd(text, pos + 3);
    out.append(text.substr(done, start - done));
    out += RedactURL(text.substr(start, end - start));
    done = pos = end;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace tray::util::http
