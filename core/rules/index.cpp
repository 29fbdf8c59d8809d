/*
 * Cuts a rule list into runs of neighbouring domain and destination-address rules and finds the
 * first match in a run without asking its rules. The RuleIndex constructor files list positions
 * under each rule's text or prefix; Next asks the run's tables for the smallest position at or
 * after the start and keeps the least. Two things carry this: rules are filed in list order, so
 * position lists stay ascending for binary search, and a miss is the largest uint32_t, so std::min
 * drops it. Keywords are only gathered at first and become searchable once Build has run.
 */
#include "core/rules/index.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/rules/common/domain.hpp"
#include "core/rules/common/ipcidr.hpp"

namespace core::rules {

namespace detail {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

uint32_t firstFrom(const Positions& p, uint32_t from) {
  auto it = std::lower_bound(p.begin(), p.end(), from);
  return it == p.end() ? kNone : *it;
}

// Positions must arrive in rising order: one that is not above the last is dropped, which also
// keeps a repeat out.
void addPosition(Positions& p, uint32_t pos) {
  if (p.empty() || p.back() < pos) p.push_back(pos);
}

}  // namespace

void KeywordAutomaton::Add(std::string_view keyword, uint32_t pos) { pending_.emplace_back(keyword, pos); }

// The number of byte classes is the row width of next_, so all keywords are scanned for classes
// before the first state is laid out.
void KeywordAutomaton::Build() {
  if (pending_.empty()) return;
  for (const auto& [kw, pos] : pending_) {
    for (char c : kw) {
      // Class 0 is kept for bytes outside every keyword. Its column stays 0, so such a byte leads
      // back to the root.
      auto& k = cls_[static_cast<uint8_t>(c)];
      if (k == 0) k = classes_++;
    }
  }
  // The trie: state 0 is the root; a missing edge is 0 until the links below fill it.
  next_.assign(classes_, 0);
  outputs_.emplace_back();
  for (const auto& [kw, pos] : pending_) {
    uint32_t s = 0;
    for (char c : kw) {
      const uint16_t k = cls_[static_cast<uint8_t>(c)];
      uint32_t& t = next_[s * classes_ + k];
      if (t == 0) {
        t = static_cast<uint32_t>(outputs_.size());
        outputs_.emplace_back();
        next_.resize(next_.size() + classes_, 0);
      }
      // Read through the table again, not through t: the resize above may have moved the storage t
      // refers to.
      s = next_[s * classes_ + k];
    }
    addPosition(outputs_[s], pos);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  // Breadth first: every state's missing edges take its failure state's edges, and its
  // outputs take in the failure state's.
  std::vector<uint32_t> fail(outputs_.size(), 0);
  std::deque<uint32_t> queue;
  for (uint16_t k = 1; k < classes_; k++) {
    if (uint32_t t = next_[k]; t != 0) queue.push_back(t);
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    if (s != 0 && fail[s] != s) {
      // A state also ends the keywords its failure state ends. With "ab" at position 0 and "b" at
      // 1, the state for "ab" goes from {0} to {0, 1}. Breadth-first order has already completed
      // the shallower failure state, and merging keeps the list ascending.
      const Positions& inherited = outputs_[fail[s]];
      if (!inherited.empty()) {
        Positions merged;
        std::merge(outputs_[s].begin(), outputs_[s].end(), inherited.begin(), inherited.end(),
                   std::back_inserter(merged));
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        outputs_[s] = std::move(merged);
      }
    }
    for (uint16_t k = 1; k < classes_; k++) {
      uint32_t& t = next_[s * classes_ + k];
      const uint32_t viaFail = next_[fail[s] * classes_ + k];
      if (t != 0 && !(s == 0)) {
        fail[t] = viaFail;
        queue.push_back(t);
      } else if (t == 0) {
        t = s == 0 ? 0 : viaFail;
      }
    }
  }
}

uint32_t KeywordAutomaton::First(std::string_view text, uint32_t from) const {
  if (outputs_.empty()) return kNone;
  uint32_t best = kNone;
  uint32_t s = 0;
  // The empty keyword is in every text.
  if (!outputs_[0].empty()) best = std::min(best, firstFrom(outputs_[0], from));
  for (char c : text) {
    s = next_[s * classes_ + cls_[static_cast<uint8_t>(c)]];
    if (const Positions& out = outputs_[s]; !out.empty()) best = std::min(best, firstFrom(out, from));
  }
  return best;
}

size_t PrefixMap::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return std::hash<uint64_t>{}(a * 0x9e3779b97f4a7c15ULL ^ b);
}

namespace {

std::array<uint8_t, 16> masked(const uint8_t* addr, size_t size, int bits) {
  std::array<uint8_t, 16> k{};
  for (size_t i = 0; i < size; i++) {
    const int have = bits - static_cast<int>(i) * 8;
    if (have <= 0) break;
    k[i] = have >= 8 ? addr[i] : static_cast<uint8_t>(addr[i] & (0xff << (8 - have)));
  }
  return k;
}

}  // namespace

void PrefixMap::Add(const uint8_t* addr, int bits, uint32_t pos) {
  auto it = std::find_if(byLength_.begin(), byLength_.end(), [bits](const auto& e) { return e.first == bits; });
  if (it == byLength_.end()) {
    byLength_.emplace_back(bits, boost::unordered_flat_map<Key, Positions, KeyHash>{});
    it = byLength_.end() - 1;
  }
  addPosition(it->second[masked(addr, size_, bits)], pos);
}

uint32_t PrefixMap::First(const uint8_t* addr, uint32_t from) const {
  uint32_t best = kNone;
  for (const auto& [bits, map] : byLength_) {
    auto it = map.find(masked(addr, size_, bits));
    if (it != map.end()) best = std::min(best, firstFrom(it->second, from));
  }
  return best;
}

}  // namespace detail

namespace {

using detail::kNone;

// Each kind accepted here needs its own branch in the constructor below, or its position is filed
// nowhere and Next passes over it. Source-address rules stay out because Next looks up only the
// destination address.
bool indexable(const constant::Rule& r) {
  if (dynamic_cast<const common::domainRule*>(&r)) return true;
  if (auto* c = dynamic_cast<const common::IPCIDR*>(&r)) return !c->IsSourceIP();
  return false;
}

}  // namespace

RuleIndex::RuleIndex(const std::vector<constant::RulePtr>& rules) : size_(rules.size()), runOf_(rules.size(), -1) {
  detail::Run* run = nullptr;
  for (size_t i = 0; i < rules.size(); i++) {
    const constant::Rule& r = *rules[i];
    if (!indexable(r)) {
      run = nullptr;
      continue;
    }
    // With DOMAIN, IP-CIDR, DST-PORT, DOMAIN-KEYWORD, runOf_ becomes 0, 0, -1, 1 and the runs are
    // [0, 2) and [3, 4). The pointer survives growth of runs_, since each Run is a separate heap
    // object.
    if (!run) {
      runs_.push_back(std::make_unique<detail::Run>());
      run = runs_.back().get();
      run->begin = static_cast<uint32_t>(i);
    }
    run->end = static_cast<uint32_t>(i + 1);
    runOf_[i] = static_cast<int32_t>(runs_.size() - 1);
    const auto pos = static_cast<uint32_t>(i);
    if (auto* d = dynamic_cast<const common::Domain*>(&r)) {
      detail::addPosition(run->exact[d->Stored()], pos);
    } else if (auto* s = dynamic_cast<const common::DomainSuffix*>(&r)) {
      detail::addPosition(run->suffix[s->Stored()], pos);
    } else if (auto* k = dynamic_cast<const common::DomainKeyword*>(&r)) {
      run->keywords.Add(k->Stored(), pos);
    } else if (auto* c = dynamic_cast<const common::IPCIDR*>(&r)) {
      const auto& p = c->IPNet();
      (p.addr.size == 4 ? run->v4 : run->v6).Add(p.addr.b.data(), p.bits, pos);
      if (c->ShouldResolveIP()) run->resolving.push_back(pos);
    }
  }
  for (auto& r : runs_) r->keywords.Build();
}

RuleIndex::Hit RuleIndex::Next(const constant::Metadata& m, size_t from, bool canResolve) const {
  while (from < size_) {
    const int32_t id = runOf_[from];
    if (id < 0) return {.index = from, .standAlone = true};
    const detail::Run& run = *runs_[id];
    const auto start = static_cast<uint32_t>(from);
    uint32_t best = kNone;
    const std::string_view host = m.RuleHost();
    if (!run.exact.empty()) {
      if (auto it = run.exact.find(host); it != run.exact.end())
        best = std::min(best, detail::firstFrom(it->second, start));
    }
    if (!run.suffix.empty()) {
      // Every tail of the host that follows a dot, and the host itself.
      for (std::string_view tail = host;;) {
        if (auto it = run.suffix.find(tail); it != run.suffix.end()) {
          best = std::min(best, detail::firstFrom(it->second, start));
        }
        // For "a.b.test" the loop tries "a.b.test", "b.test" and "test", so a suffix matches only
        // at a label border.
        const size_t dot = tail.find('.');
        if (dot == std::string_view::npos) break;
        tail.remove_prefix(dot + 1);
      }
    }
    if (!run.keywords.Empty()) best = std::min(best, run.keywords.First(host, start));
    if (m.DstIP) {
      const common::IPBytes b = common::BytesOf(m.DstIP);
      const detail::PrefixMap& map = b.size == 4 ? run.v4 : run.v6;
      if (!map.Empty()) best = std::min(best, map.First(b.b.data(), start));
    }
    if (canResolve) {
      // An address rule before the best match might win once the address is known, so it is
      // reported first: position 3 against a best of 5 asks for resolving, against a best of 2 it
      // does not. The comparison is strict because a rule that is itself the best match already
      // needs no look-up.
      if (uint32_t r = detail::firstFrom(run.resolving, start); r != kNone && r < best) {
        return {.index = r, .needResolve = true};
      }
    }
    if (best != kNone && best < run.end) return {.index = best};
    // Runs are as long as they can be, so the next position is a stand-alone rule or the end of
    // the list.
    from = run.end;
  }
  return {.index = size_};
}

}  // namespace core::rules
