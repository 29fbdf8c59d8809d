#include "core/component/http/download.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/http/url.hpp"

namespace core::component::http {

namespace asio = boost::asio;

Task<Result<std::string>> DownloadDirectTask(Context ctx, std::string url) {
  DialFunc direct = [](Context c, std::string address, std::string) -> Task<Result<common::net::ConnPtr>> {
    co_return co_await component::dialer::DialContext(std::move(c), "tcp", std::move(address));
  };
  auto resp = co_await Do(ctx, url, "GET", {}, std::nullopt, std::move(direct));
  if (!resp) co_return Fail(resp.error());
  co_return co_await ReadAllOK(**resp, kMaxDownloadSize);
}

Result<std::string> DownloadDirect(std::string_view url) {
  // The download runs on the io pool like any other; this thread only waits for its outcome.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), geodata::DownloadTimeout);
  std::future<Result<std::string>> done =
      asio::co_spawn(common::task::NewStrand(), DownloadDirectTask(ctx, std::string(url)), asio::use_future);
  Result<std::string> out = Fail(Sprintf("Get %q: download failed", RedactURL(url)));
  try {
    out = done.get();
  } catch (const std::exception&) {
    // The task ended by an exception: the failure above stands.
  }
  cancel();
  return out;
}

void Init() { geodata::SetDownloader(DownloadDirect); }

}  // namespace core::component::http
