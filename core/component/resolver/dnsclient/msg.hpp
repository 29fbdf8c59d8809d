// DNS messages: an owning handle on an ldns packet, plus the few helpers a stub resolver needs.
//
//   auto q = NewQuery("example.org", TypeA);          // Result<Msg>: RD set, random id, EDNS0
//   auto wire = q->Pack();                              // Result<std::vector<uint8_t>>
//   auto reply = Msg::Unpack(bytes);  if (IsReplyTo(*q, *reply)) ips = AnswerAddrs(*reply);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

struct ldns_struct_pkt;  // ldns_pkt

namespace core::component::resolver::dnsclient {

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t ClassINET = 1;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeRefused = 5;

// The UDP payload size advertised in queries (the size DNS flag day 2020 settled on).
inline constexpr uint16_t EDNSPayloadSize = 1232;

struct Question {
  std::string name;  // presentation form, with the final dot
  uint16_t type = 0;
  uint16_t klass = 0;
};

// One DNS message. Move-only; Clone() makes an independent copy.
class Msg {
 public:
  // An empty message (no sections, id 0).
  Msg();
  // Takes ownership of an ldns packet (must not be null).
  explicit Msg(ldns_struct_pkt* owned);
  Msg(Msg&& o) noexcept;
  Msg& operator=(Msg&& o) noexcept;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  ~Msg();

  Msg Clone() const;
  // Parses wire bytes; fails on a malformed message.
  static Result<Msg> Unpack(std::span<const uint8_t> wire);
  // The wire form.
  Result<std::vector<uint8_t>> Pack() const;

  // The packet itself, for code that needs the whole ldns API. Still owned by this Msg.
  ldns_struct_pkt* Raw() const { return pkt_; }

  uint16_t Id() const;
  void SetId(uint16_t id);
  bool Response() const;
  bool Truncated() const;
  int Rcode() const;
  // The first question, if any.
  std::optional<Question> FirstQuestion() const;

 private:
  ldns_struct_pkt* pkt_;
};

// A recursive query for name (with or without the final dot) with a random id and an EDNS0
// record; fails with "invalid domain name" for a name ldns cannot encode.
Result<Msg> NewQuery(std::string_view name, uint16_t qtype);

// True when reply answers query: same id, the response flag, and the same first question
// (names compared without regard to case).
bool IsReplyTo(const Msg& query, const Msg& reply);

// The A and AAAA addresses of reply's answer section that belong to its first question's name,
// following CNAME records from that name; only records of the question's type are taken
// (both types when the question asks for neither).
std::vector<common::net::IP> AnswerAddrs(const Msg& reply);

// The system's text for a response code ("NXDOMAIN", "SERVFAIL", ...).
std::string RcodeText(int rcode);

}  // namespace core::component::resolver::dnsclient
