// An interval of unsigned integers (ports, user ids) with three containment tests.
//
//   auto r = NewRange<uint16_t>(9, 3);   // 3..9: the ends are put in order
//   r.Contains(9) && r.LeftContains(3) && !r.LeftContains(9)
#pragma once

#include <concepts>
#include <utility>

namespace core::common::utils {

template <std::unsigned_integral T>
class Range {
 public:
  // start <= end afterwards: a smaller end is swapped with the start.
  constexpr Range(T start, T end) : start_(start), end_(end) {
    if (end_ < start_) std::swap(start_, end_);
  }

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  // start <= x <= end
  constexpr bool Contains(T x) const { return start_ <= x && x <= end_; }
  // start <= x < end
  constexpr bool LeftContains(T x) const { return start_ <= x && x < end_; }
  // start < x <= end
  constexpr bool RightContains(T x) const { return start_ < x && x <= end_; }

  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  T start_;
  T end_;
};

template <std::unsigned_integral T>
constexpr Range<T> NewRange(T start, T end) {
  return Range<T>(start, end);
}

}  // namespace core::common::utils
