// Subscription links carry tokens in their user-info and query; texts that may reach a log
// line or a message show links without them.
//
//   RedactURL("https://u:p@sub.test/path?token=x#y") == "https://sub.test/path"
//   RedactURLs("[profile] update https://sub.test/a?t=1 failed") == "[profile] update https://sub.test/a failed"
#pragma once

#include <string>
#include <string_view>

namespace tray::util::http {

// The link without user-info, query and fragment.
std::string RedactURL(std::string_view url);
// Every link (a scheme, "://" and what follows up to a blank or a quote) in text, redacted.
std::string RedactURLs(std::string_view text);

}  // namespace tray::util::http
