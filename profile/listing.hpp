// The profile files of a directory as the configuration manager and the scheduled update read
// them: the ".yaml" files in name order with the subscription URL of their header line. An
// empty or unreadable file is skipped with a notice and never hides the files after it.
//
//   for (auto& p : ListProfiles(constant::ProfileDir(), notice)) if (!p.Url.empty()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tray::profile {

struct ProfileFile {
  std::string Name;  // the file name without ".yaml"
  std::string Url;   // from the header line, or empty
  int64_t Size = 0;
  std::chrono::system_clock::time_point Time;  // last modification
};

// Called with one line for every file skipped and for a directory that cannot be listed.
using Notice = std::function<void(const std::string& line)>;

// The directory's profiles; none (and a notice) when it cannot be listed.
std::vector<ProfileFile> ListProfiles(const std::string& dir, const Notice& notice);

}  // namespace tray::profile
