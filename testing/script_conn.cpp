/*
 * Plays a queue of scripted chunks and errors to its reader and gathers writes in a string, with
 * one mutex over the state that tests inspect.
 */
#include "testing/script_conn.hpp"

#include <algorithm>
#include <cstring>

namespace testing_support {

using core::Error;
using core::Result;
using core::Status;
namespace errors = core::common::errors;

ScriptConn::ScriptConn(std::vector<Step> script)
    : script_(script.begin(), script.end()), ex_(core::common::task::NewStrand()) {}

core::common::task::Task<Result<size_t>> ScriptConn::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(mu_);
  // Noted before the checks below, so reads that fail are counted too.
  readSizes_.push_back(buf.size());
  if (closed_) co_return core::Fail(errors::ErrClosed);
  if (script_.empty()) co_return core::Fail(errors::ErrEOF);
  if (auto* e = std::get_if<Error>(&script_.front())) {
    Error err = *e;
    script_.pop_front();
    co_return core::Fail(err);
  }
  auto& chunk = std::get<std::string>(script_.front());
  // A short buffer leaves the rest at the front: with "hello" and 3 bytes, this read gives "hel"
  // and the next "lo".
  size_t n = std::min(buf.size(), chunk.size());
  std::memcpy(buf.data(), chunk.data(), n);
  chunk.erase(0, n);
  // Tested after the copy, so an empty scripted chunk yields one successful read of 0 bytes.
  if (chunk.empty()) script_.pop_front();
  co_return n;
}

core::common::task::Task<Result<size_t>> ScriptConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard lock(mu_);
  // CloseWrite stops writes only; Read goes on with the script until Close.
  if (closed_ || writeClosed_) co_return core::Fail(errors::ErrClosed);
  written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  co_return buf.size();
}

Status ScriptConn::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

Status ScriptConn::CloseWrite() {
  std::lock_guard lock(mu_);
  writeClosed_ = true;
  return {};
}

std::vector<size_t> ScriptConn::ReadSizes() const {
  std::lock_guard lock(mu_);
  return readSizes_;
}
std::string ScriptConn::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}
bool ScriptConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
bool ScriptConn::WriteClosed() const {
  std::lock_guard lock(mu_);
  return writeClosed_;
}

}  // namespace testing_support
