// A set or map of domain patterns: plain names and the wildcard forms "+.", "*." and ".".
//
//   DomainTrie<net::IP> hosts;
//   if (auto st = hosts.Insert("+.example.com", ip); !st) return st;   // "invalid domain"
//   hosts.Optimize();                                                  // once, after loading
//   if (const auto* n = hosts.Search("a.example.com")) use(n->Data());
//
// A pattern with "+." covers the rest of the pattern and every name below it, one with "*."
// exactly one label below the rest, one with "." every name below the rest but not the rest
// itself. At each level an exact label wins over "*", and "*" over the empty label; labels
// compare byte for byte (no case folding). A trie is filled and optimised by one task and then
// only read, by any number of tasks, without a lock. Search never allocates.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/common/errors/errors.hpp"

namespace core::component::trie {

inline constexpr std::string_view wildcard = "*";
inline constexpr std::string_view dotWildcard = "";
inline constexpr std::string_view complexWildcard = "+";

// "invalid domain"
extern const Error ErrInvalidDomain;

// The labels of a domain text, left to right, as views into the text, and whether the text is a
// usable domain: not empty, no trailing ".", and no empty label except the first (which is how
// ".example.com" is written). Nothing else is checked.
std::pair<std::vector<std::string_view>, bool> ValidAndSplitDomain(std::string_view domain);

// The same validity test without splitting; never allocates.
bool ValidDomain(std::string_view domain);

namespace detail {
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct LabelEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Splits the last label off a non-empty label list written as text: "a.b.c" -> ("c", "a.b").
// The rest is empty when the list held one label.
inline std::pair<std::string_view, std::string_view> popLast(std::string_view labels) {
  const size_t dot = labels.rfind('.');
  if (dot == std::string_view::npos) return {labels, {}};
  return {labels.substr(dot + 1), labels.substr(0, dot)};
}
}  // namespace detail

template <class T>
class DomainTrie;

// One level of the trie. Its children are held inline while there is at most one (the long
// one-child chains of domain labels cost no map) and in a map from the second child on.
template <class T>
class Node {
 public:
  // The value stored with the pattern that ends here. Only meaningful on a node Search returned.
  const T& Data() const { return data_; }

 private:
  friend class DomainTrie<T>;
  using ChildMap = boost::unordered_flat_map<std::string, std::unique_ptr<Node>, detail::LabelHash, detail::LabelEq>;

  const Node* getChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  Node* getOrAddChild(std::string_view label) {
    if (Node* c = const_cast<Node*>(getChild(label))) return c;
    auto child = std::make_unique<Node>();
    Node* raw = child.get();
    if (label == wildcard) wildChild_ = raw;
    if (label == dotWildcard) dotChild_ = raw;
    if (childMap_) {
      childMap_->emplace(std::string(label), std::move(child));
    } else if (!childNode_) {
      childNode_ = std::move(child);
      childStr_ = std::string(label);
    } else {
      // A second child: move the inline one into a new map beside it.
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childMap_->emplace(std::string(label), std::move(child));
      childStr_.clear();
      childNode_.reset();
    }
    return raw;
  }

  // Labels are owned copies already (no view into the text they were cut from survives an
  // Insert), so compacting is about the maps: an empty map is dropped, a one-entry map goes
  // back to the inline form, and every other map is rebuilt at the size it needs now.
  void optimize() {
    childStr_.shrink_to_fit();
    if (childNode_) childNode_->optimize();
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
      return;
    }
    if (childMap_->size() == 1) {
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      optimize();
      return;
    }
    auto fresh = std::make_unique<ChildMap>();
    fresh->reserve(childMap_->size());
    for (auto& [label, child] : *childMap_) {
      if (!child) continue;
      child->optimize();
      std::string copy = label;
      copy.shrink_to_fit();
      fresh->emplace(std::move(copy), std::move(child));
    }
    childMap_ = std::move(fresh);
  }

  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  // The children under "*" and the empty label, also held above: every level of a search that
  // misses tries both, and a pointer spares it two map probes. Compacting moves the owning
  // pointers only, so these stay valid.
  const Node* wildChild_ = nullptr;
  const Node* dotChild_ = nullptr;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Stores the pattern with its value, replacing the value of an equal pattern. Fails with
  // "invalid domain" (ErrInvalidDomain), changing nothing, when the text is not a usable domain.
  Status Insert(std::string_view domain, T data) {
    auto [labels, valid] = ValidAndSplitDomain(domain);
    if (!valid) return Fail(ErrInvalidDomain);
    if (labels.front() == complexWildcard) {
      // "+.example.com" is the name itself and every name below it.
      insert(std::span(labels).subspan(1), data);
      labels.front() = dotWildcard;
    }
    insert(labels, std::move(data));
    return {};
  }

  // The node of the stored pattern that covers the name, or nullptr. An invalid name, or one
  // that begins with ".", finds nothing.
  const Node<T>* Search(std::string_view domain) const {
    if (!ValidDomain(domain) || domain.front() == '.') return nullptr;
    const Node<T>* n = search(root_.get(), domain);
    return n && n->inited_ ? n : nullptr;
  }

  // Compacts the trie after loading; changes no search result.
  void Optimize() { root_->optimize(); }

 private:
  void insert(std::span<const std::string_view> labels, T data) {
    Node<T>* n = root_.get();
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrAddChild(*it);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  // labels is what is left of the name, consumed from its end (the top-level label first).
  // An exact label is tried first, then "*" for exactly that label, and last the empty label,
  // which covers that label and every one before it.
  static const Node<T>* search(const Node<T>* n, std::string_view labels) {
    if (labels.empty()) return n;
    auto [last, rest] = detail::popLast(labels);
    if (const Node<T>* c = n->getChild(last)) {
      if (const Node<T>* r = search(c, rest); r && r->inited_) return r;
    }
    if (const Node<T>* c = n->wildChild_) {
      if (const Node<T>* r = search(c, rest); r && r->inited_) return r;
    }
    return n->dotChild_;
  }

  std::unique_ptr<Node<T>> root_;
};

}  // namespace core::component::trie
