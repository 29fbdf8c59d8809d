// IP-CIDR, IP-CIDR6 and SRC-IP-CIDR (an address prefix), IP-SUFFIX and SRC-IP-SUFFIX (the last
// bits of an address).
#pragma once

#include <array>
#include <cstdint>

#include "core/common/net/addr.hpp"
#include "core/rules/common/base.hpp"

namespace core::rules::common {

// An address as its 4 or 16 bytes; size 0 for none.
struct IPBytes {
  std::array<uint8_t, 16> b{};
  uint8_t size = 0;
  std::span<const uint8_t> Span() const { return {b.data(), size}; }
};
// IPv4 as 4 bytes, every IPv6 (IPv4-mapped ones too) as 16.
IPBytes BytesOf(const std::optional<kit::net::IP>& ip);

// An address prefix: the address as written and its length.
struct Prefix {
  IPBytes addr;
  int bits = 0;
  kit::net::IP ip;
  // Same family and the first bits equal.
  bool Contains(const IPBytes& a) const;
};
// "address/length"; errPayload otherwise.
Result<Prefix> ParsePrefix(std::string_view text);

struct IPCIDROption {
  bool noResolveIP = false;
  bool isSourceIP = false;
};

class IPCIDR final : public Base {
 public:
  IPCIDR(Prefix p, std::string adapter, IPCIDROption o) : ipnet_(std::move(p)), adapter_(std::move(adapter)), opt_(o) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  // The address as written, "/", the length.
  std::string Payload() const override;
  constant::RuleType RuleType() const override {
    return opt_.isSourceIP ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool ShouldResolveIP() const override { return !opt_.noResolveIP; }
  const Prefix& IPNet() const { return ipnet_; }
  bool IsSourceIP() const { return opt_.isSourceIP; }

 private:
  Prefix ipnet_;
  std::string adapter_;
  IPCIDROption opt_;
};

class IPSuffix final : public Base {
 public:
  IPSuffix(Prefix p, std::string payload, std::string adapter, bool isSource, bool noResolve)
      : ip_(std::move(p)),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        isSourceIP_(isSource),
        noResolveIP_(noResolve) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

 private:
  Prefix ip_;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_;
  bool noResolveIP_;
};

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter, IPCIDROption o);
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                                              bool noResolve);

}  // namespace core::rules::common
