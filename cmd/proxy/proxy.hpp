// The routing mode as the settings file keeps it: "direct", "rule" (the default) or "global";
// "rule" and "global" count as positive.
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::proxy {

namespace detail {
inline constexpr std::string_view kValid[] = {"direct", "rule", "global"};
inline constexpr std::string_view kPositive[] = {"rule", "global"};
}  // namespace detail

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType,
                       (::tray::cmd::OptionSpec{"proxy", "rule", detail::kValid, detail::kPositive}))

}  // namespace tray::cmd::proxy
