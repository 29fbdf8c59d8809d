// The file trees the program carries inside itself (scripts/embed), seen as directories, and a
// file-information record over bytes held in memory.
//
//   auto names = GetAllFileNames(embedded::languages(), "lang", false, true);
//   FakeFile f{.name = "lang/en.lang", .data = std::make_shared<const std::string>(bytes)};
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

// The record the embedding step declares in each of its headers (scripts/embed), under the same
// guard, so that code over any embedded tree needs no particular bundle.
namespace embedded {
#ifndef VORLA_EMBEDDED_FILE
#define VORLA_EMBEDDED_FILE
struct File {
  std::string_view path;
  std::string_view bytes;
};
#endif
}  // namespace embedded

namespace tray::static_ {

using core::Result;

// An embedded tree: its files sorted by their slash-separated path.
using FileTree = std::span<const embedded::File>;

// File information over bytes held in memory (the embedded language files, profiles read
// into memory). Its answers follow a file-information interface in this order.
struct FakeFile {
  std::string name;
  bool isDir = false;
  std::shared_ptr<const std::string> data;  // may be absent

  bool IsDir() const { return isDir; }
  // The current time at each call.
  std::chrono::system_clock::time_point ModTime() const { return std::chrono::system_clock::now(); }
  // An irregular file: no permission bits, no directory bit.
  std::filesystem::file_status Mode() const {
    return std::filesystem::file_status(std::filesystem::file_type::unknown, std::filesystem::perms::none);
  }
  const std::string& Name() const { return name; }
  // The length of data, or -1 when there is none.
  int64_t Size() const { return data ? static_cast<int64_t>(data->size()) : -1; }
  const std::shared_ptr<const std::string>& Sys() const { return data; }
};

// The paths of the files under dir ("" is the root) in directory order (by name), each spelled
// dir/name with slashes; with recursive, the files of subdirectories too, in place. Fails when
// dir is no directory of the tree. lenient skips a subdirectory that cannot be read instead of
// failing (an embedded tree always can be; the flag is kept for callers that pass it).
Result<std::vector<std::string>> GetAllFileNames(FileTree files, std::string_view dir, bool recursive, bool lenient);

// The file at path ("a/b.txt", no leading slash); none when the tree has no such file.
const embedded::File* FindFile(FileTree files, std::string_view path);
// True when path ("" is the root) is a directory of the tree: some file lies below it.
bool IsDirectory(FileTree files, std::string_view path);
// The names directly inside the directory path, sorted; subdirectories end in "/".
std::vector<std::string> DirectoryEntries(FileTree files, std::string_view path);

}  // namespace tray::static_
