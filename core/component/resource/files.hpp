// File operations of the provider copies: whole reads, times, and replacing a file without
// ever leaving it half-written.
//
//   if (auto st = safeWrite(path, bytes); !st) return st;   // temporary file, then rename
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::component::resource {

using WallTime = std::chrono::system_clock::time_point;

// The whole file, or the system's error ("open x: no such file or directory").
Result<std::vector<uint8_t>> readFile(const std::string& path);
bool fileExists(const std::string& path);
// The file's modification time.
Result<WallTime> modTime(const std::string& path);
// Sets the modification and access times.
Status touch(const std::string& path, WallTime t);

// Writes bytes as the whole file at path: missing parent directories are made (0755), the
// bytes go to a temporary file in the same directory (0644) that is then renamed over path.
// On failure path is as it was.
Status safeWrite(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace core::component::resource
