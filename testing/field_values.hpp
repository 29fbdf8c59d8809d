// Changes a member of a configuration record to a value unlike the one it holds, whatever the
// member's kind, for tests that walk a record's field table and change one field or all.
//
//   TunFields(tun, [](const auto&, auto& member) { testing_support::ChangeField(member); });
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "core/constant/tun.hpp"
#include "core/listener/config/records.hpp"

namespace testing_support {

template <class T>
void ChangeField(T& member) {
  if constexpr (std::is_same_v<T, bool>) {
    member = !member;
  } else if constexpr (std::is_integral_v<T>) {
    member += 3;
  } else if constexpr (std::is_same_v<T, std::string>) {
    member += "x";
  } else if constexpr (std::is_same_v<T, core::constant::TUNStack>) {
    member =
        member == core::constant::TUNStack::LWIP ? core::constant::TUNStack::System : core::constant::TUNStack::LWIP;
  } else if constexpr (std::is_same_v<T, std::vector<core::listener::config::ListenPrefix>>) {
    member.push_back(*core::listener::config::ParseListenPrefix("fd00::1/64"));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    member.push_back("x");
  } else {
    member.push_back(3);
  }
}

}  // namespace testing_support
