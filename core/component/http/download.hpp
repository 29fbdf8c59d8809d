// Downloads that go straight to the network instead of through the core's rules: geodata and
// the country database. Init installs them as the geodata download function.
//
//   http::Init();                                  // at start-up, before any geodata load
//   auto body = http::DownloadDirect(url);         // Result<std::string>; any thread
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/component/http/http.hpp"

namespace core::component::http {

// The largest download accepted.
inline constexpr size_t kMaxDownloadSize = size_t{256} << 20;

// GET of url dialed directly (through the dialer, not the tunnel), within the geodata download
// limit: the body of a 200 reply, anything else an error ("Get "URL": bad status: 404 Not
// Found"). The download runs on the io pool and the calling thread waits for it: call it off
// the io threads (the REST routes and the configuration run geodata work through RunBlocking).
Result<std::string> DownloadDirect(std::string_view url);

// The same as a task, with the caller's context.
Task<Result<std::string>> DownloadDirectTask(Context ctx, std::string url);

// Installs DownloadDirect as the geodata download function.
void Init();

}  // namespace core::component::http
