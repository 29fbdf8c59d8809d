/*
 * Replaces each link in a free text by its short form: find "://", walk back over the scheme, walk
 * forward to the link's end, and pass only that slice to RedactURL, which leaves the work to the
 * core's function. Text between links is copied unchanged; done marks how much input has been
 * handled.
 */
#include "util/http/redact.hpp"

#include <cctype>

#include "core/component/http/url.hpp"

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

std::string RedactURL(std::string_view url) { return core::component::http::RedactURL(url); }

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
  // A link ends at 4 at the earliest (one letter and "://"), so 0 means none was found.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace tray::util::http
