// The "/debug" area, present only when the controller runs with the debug flag.
#include <malloc.h>

#include <fstream>

#include <boost/json.hpp>

#include "core/common/task/runtime.hpp"
#include "core/hub/route/router.hpp"
#include "core/tunnel/statistic/manager.hpp"

namespace core::hub::route {

namespace json = boost::json;
using bhttp::verb;

namespace {

// The process's resident and peak memory in kB from /proc, by field name.
json::object memory() {
  json::object o;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (std::string_view key : {"VmRSS:", "VmHWM:", "VmSize:", "Threads:"}) {
      if (line.starts_with(key)) {
        std::string value = line.substr(key.size());
        value.erase(0, value.find_first_not_of(" \t"));
        o[std::string(key.substr(0, key.size() - 1))] = value;
      }
    }
  }
  return o;
}

Task<Reply> collect(Exchange&) {
  ::malloc_trim(0);
  co_return EmptyReply(200);
}

Task<Reply> vars(Exchange&) {
  json::object o;
  o["memory"] = memory();
  o["io-threads"] = common::task::Runtime::Get().Threads();
  auto snapshot = tunnel::statistic::DefaultManager().Snapshot();
  o["connections"] = snapshot.Connections.size();
  o["uploadTotal"] = snapshot.UploadTotal;
  o["downloadTotal"] = snapshot.DownloadTotal;
  co_return JSONReply(200, o);
}

}  // namespace

void debugRoutes(const RouteTable& t) {
  t.add(verb::put, "/debug/gc", collect);
  t.add(verb::get, "/debug/vars", vars);
}

}  // namespace core::hub::route
