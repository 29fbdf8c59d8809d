// Whole-file reads, and replacing a file whole so that the new bytes never show half-written
// at its path.
//
//   auto text = ReadFile("config.yaml");                         // "open config.yaml: ..." on failure
//   if (auto st = WriteFileAtomic(path, bytes); !st) return st;   // "sync a.yaml.tmp-x1Y2z3: ..."
//   auto st = WriteFileAtomic(path, bytes, [](const std::string& tmp) { return Decodes(tmp); });
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::common::utils {

// Describes a failed system call of a file operation: the step ("open", "write", "sync",
// "rename", ...), the file it acted on and the errno it left.
using FileErrorFn = std::function<Error(std::string_view op, const std::string& path, int err)>;

// "op path: reason", the reason as the system words it ("open a.yaml: permission denied").
Error PathError(std::string_view op, const std::string& path, int err);

// The whole file; failures read as describe words them ("open" or "read", the path, errno).
Result<std::string> ReadFile(const std::string& path, const FileErrorFn& describe = PathError);
Result<std::vector<uint8_t>> ReadFileBytes(const std::string& path, const FileErrorFn& describe = PathError);

// Checks the written temporary file before it takes the place of the target.
using FileCheckFn = std::function<Status(const std::string& tmpPath)>;

// Writes data as the whole file at path: the bytes go to a new temporary file in the same
// directory (mode 0644), are synced, must pass check when one is given, and the temporary file
// is then renamed over path. On any failure path is as it was and the temporary file is gone.
// System failures read as describe words them; check's error is returned as it is.
Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, const FileCheckFn& check = {},
                       const FileErrorFn& describe = PathError);

}  // namespace core::common::utils
