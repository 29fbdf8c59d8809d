#include "util/uac/tr.hpp"

namespace tray::util::uac {

std::string Tr(std::string_view defaultText, std::string_view,
               const std::vector<std::pair<std::string, std::string>>& data) {
  std::string out(defaultText);
  for (const auto& [k, v] : data) {
    std::string mark = "{{." + k + "}}";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + v.size())) {
      out.replace(at, mark.size(), v);
    }
  }
  return out;
}

}  // namespace tray::util::uac
