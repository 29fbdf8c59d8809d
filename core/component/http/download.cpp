#include "core/component/http/download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
  // A loop of our own on this thread, so that blocking here never waits on a pool thread that
  // might be this one.
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::optional<Result<std::string>> out;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), geodata::DownloadTimeout);
  asio::co_spawn(loop, DownloadDirectTask(ctx, std::string(url)),
                 [&](std::exception_ptr e, Result<std::string> r) {
                   out = e ? Result<std::string>(Fail(Sprintf("Get %q: download failed", RedactURL(url)))) : std::move(r);
                   work.reset();
                 });
  loop.run();
  cancel();
  return std::move(*out);
}

void Init() { geodata::SetDownloader(DownloadDirect); }

}  // namespace core::component::http
