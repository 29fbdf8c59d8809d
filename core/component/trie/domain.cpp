#include "core/component/trie/domain.hpp"

namespace core::component::trie {

const Error ErrInvalidDomain = Error::Sentinel("invalid domain");

bool ValidDomain(std::string_view domain) {
  // Only the first label may be empty: an empty text, a trailing "." and ".." are refused.
  return !domain.empty() && domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

std::pair<std::vector<std::string_view>, bool> ValidAndSplitDomain(std::string_view domain) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(domain.substr(start));
      break;
    }
    labels.push_back(domain.substr(start, dot - start));
    start = dot + 1;
  }
  return {std::move(labels), ValidDomain(domain)};
}

}  // namespace core::component::trie
