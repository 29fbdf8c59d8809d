// File helpers of the tray: an existence test, a size as people read it, and a content digest.
//
//   auto there = file::IsExists(path);            // Result<bool>
//   file::FormatHumanizedFileSize(1536) == "1.50 KB"
//   std::ifstream in(path, std::ios::binary); auto id = file::GetHash(in, 32);
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::util::file {

// True when the path exists (a dangling link counts), false when it does not, an error when the
// question cannot be answered (a folder on the way that may not be searched).
core::Result<bool> IsExists(const std::string& path);

// "0" for sizes up to 0; else the size in the largest unit of 1024 it reaches, with two
// decimals: "512.00 B", "1.50 KB", "1.00 MB".
std::string FormatHumanizedFileSize(int64_t size);

// The lower-case hexadecimal SHA-256 digest of everything the reader yields, cut to its first
// length characters (all 64 when length is below 1 or above 64); empty on a read failure.
std::string GetHash(std::istream& reader, int length);

}  // namespace tray::util::file
