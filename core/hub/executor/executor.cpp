/*
 * Reads a profile from disk and parses it; the first step that fails hands its error back in the
 * Result, so the parser never gets an empty file.
 */
#include "core/hub/executor/executor.hpp"

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"

namespace core::hub::executor {

Result<std::string> readConfig(const std::string& path) {
  auto data = common::utils::ReadFile(path);
  if (!data) return Fail(data.error());
  if (data->empty()) return Fail(common::format::Errorf("configuration file %s is empty", path));
  return data;
}

Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path) {
  auto data = readConfig(path);
  if (!data) return Fail(data.error());
  return config::Parse(*data);
}

}  // namespace core::hub::executor
