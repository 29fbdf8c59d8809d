#include "tray/rest.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "core/common/format/format.hpp"

namespace tray::tray {

namespace beast = boost::beast;
namespace http = beast::http;
namespace errors = core::common::errors;
using core::common::format::Sprintf;

core::common::errors::Result<int> PutProxySelection(const std::string& host, const std::string& port,
                                                    const std::string& group, const std::string& member,
                                                    const std::string& secret) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  // The controller may stall; a click's task does not wait for ever.
  stream.expires_after(std::chrono::seconds(30));
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) {
    return errors::Fail(errors::FromErrorCode(ec));
  }
  stream.connect(endpoints, ec);
  if (ec) {
    return errors::Fail(errors::FromErrorCode(ec));
  }
  std::string target = "/proxies/" + boost::urls::encode(group, boost::urls::pchars);
  http::request<http::string_body> req{http::verb::put, target, 11};
  bool v6 = host.find(':') != std::string::npos;
  req.set(http::field::host, v6 ? Sprintf("[%s]:%s", host, port) : Sprintf("%s:%s", host, port));
  req.set(http::field::content_type, "application/json;charset=UTF-8");
  req.set(http::field::authorization, Sprintf("Bearer %s", secret));
  req.body() = boost::json::serialize(boost::json::object{{"name", member}});
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) {
    return errors::Fail(errors::FromErrorCode(ec));
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) {
    return errors::Fail(errors::FromErrorCode(ec));
  }
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return static_cast<int>(res.result_int());
}

}  // namespace tray::tray
