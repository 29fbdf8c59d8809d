/*
 * Answers whether a name fits any pattern of a group, trying the cheapest test first. AddPattern
 * sorts patterns by type into a map of full and domain keys, a keyword automaton and a list of
 * regular expressions. Build packs the map into a two-level hash table in which one probe finds a
 * key, and compiles the expressions into a set. Match hashes the name from its end, looking up
 * each suffix that starts with a dot and then the whole name, before it turns to keywords and
 * expressions. All patterns must be added before Build, and Build must run before Match.
 */
#include "core/component/geodata/strmatcher/mph_matcher.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/component/geodata/strmatcher/regex.hpp"

namespace core::component::geodata::strmatcher {

namespace {

constexpr uint32_t kPrime = 16777619u;
constexpr uint64_t m1 = 0xea38ec9079f01541ull;
constexpr uint64_t m2 = 0x2723a30d96da1399ull;
constexpr uint64_t m3 = 0x83cf8eadf876d2d7ull;
constexpr uint64_t m4 = 0xdbcfc27b643df693ull;
constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;

uint64_t rotl31(uint64_t x) { return std::rotl(x, 31); }

// Assembling the word byte by byte works at any alignment and gives the same value on every byte
// order.
uint64_t r4(const unsigned char* p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}

uint64_t r8(const unsigned char* p) { return r4(p) | r4(p + 4) << 32; }

// The level0 value of a bucket whose keys live in the fallback; seeds stay below it.
constexpr uint32_t kFallbackBucket = 0xffffffffu;

uint64_t mix(uint64_t h, uint64_t word) { return rotl31((h ^ word) * m1) * m2; }

// Smallest power of two greater than v (1 for v <= 1).
uint32_t nextPow2(uint32_t v) {
  if (v <= 1) return 1;
  // The result is strictly greater than v: 3 gives 4, and 4 gives 8.
  return uint32_t{1} << std::bit_width(v);
}

}  // namespace

// Runs from the last byte to the first, so the hash of a suffix extends to a longer suffix with
// one more step. Match repeats this same formula, and the two must stay alike.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrime + static_cast<unsigned char>(s[i]);
  return h;
}

uint64_t memhashFallback(std::string_view data, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t l = data.size();
  uint64_t h = seed + l * k0;
  for (;;) {
    if (l == 0) {
      break;
    } else if (l <= 3) {
      h ^= uint64_t(p[0]);
      // With one byte all three reads hit the same byte; with two, the last two reads do.
      h ^= uint64_t(p[l / 2]) << 8;
      h ^= uint64_t(p[l - 1]) << 16;
      h = rotl31(h * m1) * m2;
      break;
    } else if (l <= 8) {
      h ^= r4(p);
      h ^= r4(p + l - 4) << 32;
      h = rotl31(h * m1) * m2;
      break;
    } else if (l <= 16) {
      h = mix(h, r8(p));
      h = mix(h, r8(p + l - 8));
      break;
    } else if (l <= 32) {
      h = mix(h, r8(p));
      h = mix(h, r8(p + 8));
      // The reads are placed from the end and may overlap, which covers every byte without a tail
      // loop: for 20 bytes they start at 0, 8, 4 and 12.
      h = mix(h, r8(p + l - 16));
      h = mix(h, r8(p + l - 8));
      break;
    } else {
      uint64_t a = h, b = seed * k1, c = seed * k2, d = seed * k3;
      // Leaves at most 31 bytes, which the outer loop then passes through one of the short
      // branches with the combined h.
      while (l >= 32) {
        a = rotl31((a ^ r8(p)) * m1) * m2;
        b = rotl31((b ^ r8(p + 8)) * m2) * m3;
        c = rotl31((c ^ r8(p + 16)) * m3) * m4;
        d = rotl31((d ^ r8(p + 24)) * m4) * m1;
        p += 32;
        l -= 32;
      }
      h = a ^ b ^ c ^ d;
    }
  }
  // Callers keep only the low bits, so the high ones are folded down into them.
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

MphMatcherGroup::MphMatcherGroup() = default;

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac) ac = std::make_unique<ACAutomaton>();
      // The keyword goes in unchanged because the automaton folds case itself, whereas full and
      // domain keys are lower-cased for an exact comparison.
      ac->Add(pattern, type);
      return count;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(ToLower(pattern), type);
      return count;
    case Type::Regex: {
      auto re = CompileRegex(pattern);
      if (!re) return Fail(re.error());
      otherMatchers.push_back(matcherEntry{std::move(*re), count});
      return count;
    }
  }
  return Fail("Unknown type");
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  const uint32_t h = RollingHash(pattern);
  switch (type) {
    case Type::Domain:
      // A domain is stored under two keys: "example.com" gives ".example.com" for its subdomains
      // and, through the fallthrough, "example.com" itself. One more hash step with the dot yields
      // the longer key's hash without reading the pattern again.
      ruleMap.insert_or_assign("." + std::string(pattern), h * kPrime + '.');
      [[fallthrough]];
    case Type::Full:
      ruleMap.insert_or_assign(std::string(pattern), h);
      break;
    default:
      break;
  }
}

void MphMatcherGroup::Build() {
  if (ac) ac->Build();
  if (!otherMatchers.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
    bool ok = true;
    for (const auto& e : otherMatchers) ok = ok && set->Add(e.m->pattern(), nullptr) >= 0;
    // The set is used only if it took every expression and compiled; otherwise it stays null and
    // Match tries the expressions singly.
    if (ok && set->Compile()) regexSet_ = std::move(set);
  }

  // Without full or domain keys the tables keep one empty slot and Lookup answers false
  // (no placeholder key that a real name could hit).
  const auto n = static_cast<uint32_t>(ruleMap.size());
  // For 100 keys this gives 32 buckets and 128 slots. Sizes are powers of two so that a mask can
  // replace a division, and there are always more slots than keys.
  level0.assign(nextPow2(n / 4), 0);
  level0Mask = static_cast<uint32_t>(level0.size()) - 1;
  level1.assign(nextPow2(n), slotEntry{});
  level1Mask = static_cast<uint32_t>(level1.size()) - 1;

  std::vector<std::vector<uint32_t>> buckets(level0.size());
  std::vector<uint32_t> hashes;
  hashes.reserve(n);
  ruleOffsets_.reserve(n + 1);
  // Key i occupies the bytes from offset i up to offset i + 1, hence the leading 0.
  ruleOffsets_.push_back(0);
  size_t total = 0;
  for (const auto& [key, h] : ruleMap) total += key.size();
  ruleData_.reserve(total);
  for (const auto& [key, h] : ruleMap) {
    const auto index = static_cast<uint32_t>(ruleOffsets_.size() - 1);
    ruleData_ += key;
    ruleOffsets_.push_back(static_cast<uint32_t>(ruleData_.size()));
    hashes.push_back(h);
    buckets[h & level0Mask].push_back(index);
  }
  // The keys now live in ruleData_, so the map's memory is released before the seed search.
  decltype(ruleMap)().swap(ruleMap);

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  // The largest buckets go first, while many slots are free, because all keys of a bucket must fit
  // under one seed.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  // The seed search is bounded: per bucket a number of attempts, and over the whole build a
  // budget of key hashes proportional to the number of keys. A bucket left unplaced goes to
  // the sorted fallback, so any list builds in bounded time and look-ups stay exact.
  constexpr uint32_t kSeedsPerBucket = 1024;
  uint64_t budget = 64 * static_cast<uint64_t>(n) + (uint64_t{1} << 20);
  std::vector<bool> taken(level1.size(), false);
  std::vector<uint32_t> tried;
  for (uint32_t b : order) {
    bool placed = false;
    for (uint32_t seed = 0; seed < kSeedsPerBucket && budget >= buckets[b].size(); ++seed) {
      tried.clear();
      bool ok = true;
      // The full bucket size is charged even if the attempt stops early. The loop condition has
      // made sure that the unsigned budget cannot wrap.
      budget -= buckets[b].size();
      for (uint32_t index : buckets[b]) {
        const uint32_t slot = static_cast<uint32_t>(memhashFallback(rule(index), seed)) & level1Mask;
        // Slots are marked as soon as they are used, so this also catches two keys of the same
        // bucket that collide.
        if (taken[slot]) {
          ok = false;
          break;
        }
        taken[slot] = true;
        tried.push_back(slot);
        level1[slot] = {index, hashes[index]};
      }
      if (ok) {
        level0[b] = seed;
        placed = true;
        break;
      }
      // Only the slots of this attempt are undone; those of buckets placed earlier must stay.
      for (uint32_t slot : tried) {
        taken[slot] = false;
        level1[slot] = slotEntry{};
      }
    }
    if (!placed) {
      level0[b] = kFallbackBucket;
      fallback_.insert(fallback_.end(), buckets[b].begin(), buckets[b].end());
    }
  }
  // Sorted by text, as the binary search in inFallback requires.
  std::sort(fallback_.begin(), fallback_.end(), [&](uint32_t a, uint32_t b) { return rule(a) < rule(b); });
  fallback_.shrink_to_fit();
}

bool MphMatcherGroup::inFallback(std::string_view text) const {
  auto it = std::lower_bound(fallback_.begin(), fallback_.end(), text,
                             [&](uint32_t i, std::string_view t) { return rule(i) < t; });
  return it != fallback_.end() && rule(*it) == text;
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view text) const {
  // The offsets hold one more element than there are keys, so fewer than two means there is
  // nothing to find.
  if (ruleOffsets_.size() < 2) return false;
  const uint32_t seed = level0[h & level0Mask];
  if (seed == kFallbackBucket) return inFallback(text);
  const uint32_t slot = static_cast<uint32_t>(memhashFallback(text, seed)) & level1Mask;
  const auto& entry = level1[slot];
  // A name that is not in the table still lands on some slot, so the text comparison decides; the
  // hash comparison ahead of it spares most of those.
  return entry.hash == h && rule(entry.index) == text;
}

std::span<const uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  // The result points at a member, so it is valid only as long as the group lives.
  const std::span<const uint32_t> hit(&count, 1);
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(name[i]);
    h = h * kPrime + c;
    // For "a.example.com" this tries ".com" and then ".example.com", the dotted key of a domain
    // pattern. When the loop ends, h covers the whole name for the exact look-up.
    if (c == '.' && Lookup(h, name.substr(i))) return hit;
  }
  if (Lookup(h, name)) return hit;
  if (ac && ac->Match(name)) return hit;
  if (regexSet_) {
    // Every entry's identifier is the group's one count, so which expression matched does
    // not change the answer. Should the set's automaton run out of memory on a name, the
    // expressions are tried one by one instead.
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    if (regexSet_->Match(re2::StringPiece(name.data(), name.size()), nullptr, &info)) return hit;
    // Without an error the set's "no match" is final, and the single expressions need not run.
    if (info.kind == re2::RE2::Set::kNoError) return {};
  }
  for (const auto& e : otherMatchers) {
    if (RegexFind(*e.m, name)) return std::span<const uint32_t>(&e.id, 1);
  }
  return {};
}

size_t MphMatcherGroup::MemoryBytes() const {
  size_t n = ruleData_.capacity() + ruleOffsets_.capacity() * sizeof(uint32_t) + level0.capacity() * sizeof(uint32_t) +
             level1.capacity() * sizeof(slotEntry) + otherMatchers.capacity() * sizeof(matcherEntry) +
             fallback_.capacity() * sizeof(uint32_t);
  if (ac) n += sizeof(ACAutomaton) + ac->MemoryBytes();
  // A rough estimate of 16 bytes per program instruction, since RE2 reports no memory size here.
  for (const auto& e : otherMatchers) n += static_cast<size_t>(e.m->ProgramSize()) * 16;
  return n;
}

}  // namespace core::component::geodata::strmatcher
