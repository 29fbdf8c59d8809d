// A small HTTP/1.1 server on 127.0.0.1 for tests, and a plain direct GET to go with it.
//
//   testing_support::HttpServer server;           // port chosen by the system
//   server.Route("/GeoSite.dat", 200, bytes);
//   auto body = testing_support::HttpGet(server.Url("/GeoSite.dat"));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/common/errors/errors.hpp"

namespace testing_support {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers GET path with this status and body (unknown paths get 404).
  void Route(const std::string& path, unsigned status, std::string body);
  // Requests seen for a path.
  int Hits(const std::string& path) const;
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// GET of an http:// URL straight to the server: the body of a 200 reply; any other status
// ("bad status: %d"), a failure or a reply slower than limit is an error.
core::Result<std::string> HttpGet(std::string_view url, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testing_support
