// A kernel packet-redirect component. On this platform its constructors fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

namespace core::constant {

class EBpf {
 public:
  virtual ~EBpf() = default;
  virtual Status Start() = 0;
  virtual void Close() = 0;
  // The destination a redirected connection from src asked for, as a SOCKS5 address in its
  // wire form (type byte, address, big-endian port).
  virtual Result<std::vector<uint8_t>> Lookup(const common::net::AddrPort& src) = 0;
};
using EBpfPtr = std::shared_ptr<EBpf>;

}  // namespace core::constant
