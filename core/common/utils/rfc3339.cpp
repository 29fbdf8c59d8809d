/*
 * Splits a wall-clock time into a UTC date, a time of day and nanoseconds, and prints them as one
 * timestamp.
 */
#include "core/common/utils/rfc3339.hpp"

#include <chrono>

#include <fmt/format.h>

namespace core::common::utils {

std::string FormatRFC3339Nano(clock::WallTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, unlike duration_cast, rounds towards the past, so rest is not negative before 1970: -1
  // ns gives 1969-12-31T23:59:59.999999999Z.
  auto day = floor<days>(ns);
  year_month_day ymd{sys_days(day)};
  auto rest = ns - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (auto frac = rest.count(); frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", trimmed to "005".
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace core::common::utils
