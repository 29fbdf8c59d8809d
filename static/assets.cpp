/*
 * Presents a flat, path-sorted list of files as a directory tree. Lookups are binary searches
 * through lowerBound, so the list must be in byte order of its paths; the files of one directory
 * then lie side by side behind the prefix "dir/". DirectoryEntries reads one level from that
 * range, and GetAllFileNames calls it level by level to build full paths.
 */
#include "static/assets.hpp"

#include <algorithm>

namespace tray::static_ {

namespace {

// The first file whose path is not below prefix in sort order.
FileTree::iterator lowerBound(FileTree files, std::string_view prefix) {
  return std::lower_bound(files.begin(), files.end(), prefix,
                          [](const embedded::File& f, std::string_view p) { return f.path < p; });
}

// "" for the root, else "dir/".
std::string dirPrefix(std::string_view dir) {
  if (dir.empty() || dir == ".") return {};
  std::string p(dir);
  // The closing slash keeps siblings apart: "b/" matches "b/c.txt" but not "b1.txt".
  if (!p.ends_with('/')) p += '/';
  return p;
}

std::string normalise(std::string_view dir) {
  std::string d(dir);
  std::replace(d.begin(), d.end(), '\\', '/');
  while (d.ends_with('/')) d.pop_back();
  return d;
}

}  // namespace

const embedded::File* FindFile(FileTree files, std::string_view path) {
  auto it = lowerBound(files, path);
  // The search stops at the first path that does not sort before the wanted one, so "b/d" can land
  // on "b/d/e.txt"; only an equal path is a hit.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

bool IsDirectory(FileTree files, std::string_view path) {
  const std::string prefix = dirPrefix(normalise(path));
  // The root counts as a directory even in an empty tree.
  if (prefix.empty()) return true;
  auto it = lowerBound(files, prefix);
  return it != files.end() && it->path.starts_with(prefix);
}

std::vector<std::string> DirectoryEntries(FileTree files, std::string_view path) {
  const std::string prefix = dirPrefix(normalise(path));
  std::vector<std::string> out;
  for (auto it = lowerBound(files, prefix); it != files.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    const size_t slash = rest.find('/');
    // From the root, "b/c.txt" and "b/d/e.txt" both give "b/"; they come one after the other, so
    // comparing with the last name drops the repeat.
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (out.empty() || out.back() != name) out.push_back(std::move(name));
  }
  // The sorted paths give "a.txt" before "a/x" but "a/" sorts after "a.txt" too; keep names
  // in byte order of the name itself.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    auto bare = [](const std::string& s) {
      return std::string_view(s).substr(0, s.ends_with('/') ? s.size() - 1 : s.size());
    };
    return bare(a) < bare(b);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> GetAllFileNames(FileTree files, std::string_view dir, bool recursive, bool lenient) {
  const std::string d = normalise(dir.empty() ? std::string_view(".") : dir);
  if (!IsDirectory(files, d))
    return core::Fail("open " + std::string(dir.empty() ? "." : dir) + ": file does not exist");
  std::vector<std::string> out;
  for (const std::string& entry : DirectoryEntries(files, d)) {
    const bool sub = entry.ends_with('/');
    const std::string name = sub ? entry.substr(0, entry.size() - 1) : entry;
    const std::string path = (d.empty() || d == ".") ? name : d + "/" + name;
    if (!sub) {
      out.push_back(path);
      continue;
    }
    if (!recursive) continue;
    auto below = GetAllFileNames(files, path, recursive, lenient);
    if (!below) {
      if (lenient) continue;
      return below;
    }
    // Inserted where the subdirectory stands: "b/d/e.txt" comes between "b/c.txt" and "b/z.txt".
    out.insert(out.end(), below->begin(), below->end());
  }
  return out;
}

}  // namespace tray::static_
