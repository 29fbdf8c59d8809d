// The stream-transport blocks shared by the VMess, VLESS and Trojan option records:
// `http-opts`, `h2-opts`, `grpc-opts` and `ws-opts`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/structure/structure.hpp"

namespace core::adapter::outbound {

// HTTP/1.1 camouflage of a TCP stream.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
STRUCTURE_FIELDS(HTTPOptions, Field("method,omitempty", &HTTPOptions::Method),
                 Field("path,omitempty", &HTTPOptions::Path), Field("headers,omitempty", &HTTPOptions::Headers));

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
STRUCTURE_FIELDS(HTTP2Options, Field("host,omitempty", &HTTP2Options::Host),
                 Field("path,omitempty", &HTTP2Options::Path));

struct GrpcOptions {
  std::string GrpcServiceName;
};
STRUCTURE_FIELDS(GrpcOptions, Field("grpc-service-name,omitempty", &GrpcOptions::GrpcServiceName));

struct WSOptions {
  std::string Path;  // may carry "ed=N" for early data
  std::map<std::string, std::string> Headers;
  int32_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
};
STRUCTURE_FIELDS(WSOptions, Field("path,omitempty", &WSOptions::Path), Field("headers,omitempty", &WSOptions::Headers),
                 Field("max-early-data,omitempty", &WSOptions::MaxEarlyData),
                 Field("early-data-header-name,omitempty", &WSOptions::EarlyDataHeaderName));

}  // namespace core::adapter::outbound
