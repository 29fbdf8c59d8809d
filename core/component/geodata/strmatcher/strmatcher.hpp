// Matching of domain names against the entries of one GeoSite list: full names, domains
// (the name and everything below it), keywords and regular expressions.
//
//   auto m = New(Type::Domain, "example.com");        // Result<MatcherPtr>
//   (*m)->Match("a.example.com");                     // true
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::component::geodata::strmatcher {

// The kind of an entry.
enum class Type : uint8_t {
  Full = 0,
  Substr = 1,  // a keyword: the pattern occurs anywhere in the name
  Domain = 2,
  Regex = 3,
};

// One entry matched on its own.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // Whether the name is covered by this entry.
  virtual bool Match(std::string_view name) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" followed by the pattern.
  virtual std::string String() const = 0;
};
using MatcherPtr = std::unique_ptr<Matcher>;

// The single-entry matcher of a kind; a regular expression that does not compile returns
// the compiler's error, a kind outside the four fails with "Unknown type".
Result<MatcherPtr> New(Type type, std::string_view pattern);

// A set of entries that answers with the identifiers of the matching ones.
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of a match (empty when nothing matches). The span points into the
  // matcher and stays valid while it lives; no allocation happens per call.
  virtual std::span<const uint32_t> Match(std::string_view name) const = 0;
};

// Lower-cases a text: ASCII by table, other valid UTF-8 with the full Unicode case mapping.
// Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

// Lower-cases an ASCII text into buf without allocating. Returns false (and leaves out
// untouched) when the text is longer than buf or holds a byte above 127.
bool AsciiLowerInto(std::string_view s, std::span<char> buf, std::string_view& out);

}  // namespace core::component::geodata::strmatcher
