/*
 * Wraps an ldns packet in a move-only owner and builds, matches and reads DNS messages through it.
 * NewQuery makes the packet that Pack turns into bytes; Unpack turns received bytes back into a
 * Msg. IsReplyTo then ties that reply to the query, and AnswerAddrs collects its addresses. The
 * free functions borrow pointers into the packet through Raw, so these are valid only while the
 * Msg lives.
 */
#include "core/component/resolver/dnsclient/msg.hpp"

#include <cstdlib>
#include <cstring>

#include <ldns/ldns.h>
#include <openssl/rand.h>

#include "core/common/format/format.hpp"

namespace core::component::resolver::dnsclient {

namespace net = common::net;

Msg::Msg() : pkt_(ldns_pkt_new()) {}
Msg::Msg(ldns_pkt* owned) : pkt_(owned) {}
// The source is left with a null packet. It may then only be destroyed or assigned to, since the
// accessors pass pkt_ to ldns unchecked.
Msg::Msg(Msg&& o) noexcept : pkt_(o.pkt_) { o.pkt_ = nullptr; }
Msg& Msg::operator=(Msg&& o) noexcept {
  // Without this test a self-move would free the packet and lose the message.
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = o.pkt_;
    o.pkt_ = nullptr;
  }
  return *this;
}
Msg::~Msg() {
  if (pkt_) ldns_pkt_free(pkt_);
}

Msg Msg::Clone() const { return Msg(ldns_pkt_clone(pkt_)); }

// The packet gets an owner only on success; on failure the ldns error text goes into the result.
Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    return Fail(Sprintf("bad dns message: %s", ldns_get_errorstr_by_id(st)));
  }
  return Msg(p);
}

Result<std::vector<uint8_t>> Msg::Pack() const {
  uint8_t* buf = nullptr;
  size_t size = 0;
  // ldns allocates the buffer with malloc, so it is copied into the vector and released with free,
  // on the error path too.
  ldns_status st = ldns_pkt2wire(&buf, pkt_, &size);
  if (st != LDNS_STATUS_OK) {
    std::free(buf);
    return Fail(Sprintf("pack dns message: %s", ldns_get_errorstr_by_id(st)));
  }
  std::vector<uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

uint16_t Msg::Id() const { return ldns_pkt_id(pkt_); }
void Msg::SetId(uint16_t id) { ldns_pkt_set_id(pkt_, id); }
bool Msg::Response() const { return ldns_pkt_qr(pkt_); }
bool Msg::Truncated() const { return ldns_pkt_tc(pkt_); }
int Msg::Rcode() const { return ldns_pkt_get_rcode(pkt_); }

namespace {

// The result is borrowed from p; null means the question section is missing or empty.
const ldns_rr* firstQuestion(const ldns_pkt* p) {
  const ldns_rr_list* q = ldns_pkt_question(p);
  if (!q || ldns_rr_list_rr_count(q) == 0) return nullptr;
  return ldns_rr_list_rr(q, 0);
}

std::string dnameText(const ldns_rdf* d) {
  char* s = ldns_rdf2str(d);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

uint16_t randomId() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // The generator is seeded by the system at start; this path is not expected. A zero id
    // still works, it only makes forged answers easier to guess.
    id = 0;
  }
  return id;
}

}  // namespace

std::optional<Question> Msg::FirstQuestion() const {
  const ldns_rr* rr = firstQuestion(pkt_);
  if (!rr) return std::nullopt;
  return Question{dnameText(ldns_rr_owner(rr)), static_cast<uint16_t>(ldns_rr_get_type(rr)),
                  static_cast<uint16_t>(ldns_rr_get_class(rr))};
}

Result<Msg> NewQuery(std::string_view name, uint16_t qtype) {
  std::string fqdn(name);
  // "example.org" becomes "example.org.", and an empty name becomes ".", the root.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = nullptr;
  // "." alone is the root; anything else must be a name ldns can encode.
  if (ldns_str2rdf_dname(&owner, fqdn.c_str()) != LDNS_STATUS_OK || !owner) {
    return Fail(Sprintf("invalid domain name: %s", std::string(name)));
  }
  // The new packet takes over owner, so owner is not freed here after success.
  ldns_pkt* p = ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
  if (!p) return Fail(std::string("out of memory"));
  ldns_pkt_set_id(p, randomId());
  // A nonzero size is what makes ldns add the EDNS0 record when the message is packed.
  ldns_pkt_set_edns_udp_size(p, EDNSPayloadSize);
  return Msg(p);
}

bool IsReplyTo(const Msg& query, const Msg& reply) {
  if (!reply.Response() || reply.Id() != query.Id()) return false;
  const ldns_rr* q = firstQuestion(query.Raw());
  const ldns_rr* r = firstQuestion(reply.Raw());
  // With no question to compare, the id and the response flag decide alone.
  if (!q) return true;
  // A server may leave the question out of an error answer (FORMERR, REFUSED).
  if (!r) return reply.Rcode() != RcodeSuccess;
  return ldns_rr_get_type(q) == ldns_rr_get_type(r) && ldns_rr_get_class(q) == ldns_rr_get_class(r) &&
         ldns_dname_compare(ldns_rr_owner(q), ldns_rr_owner(r)) == 0;
}

std::vector<net::IP> AnswerAddrs(const Msg& reply) {
  std::vector<net::IP> out;
  const ldns_rr* q = firstQuestion(reply.Raw());
  const ldns_rr_list* answers = ldns_pkt_answer(reply.Raw());
  if (!q || !answers) return out;
  const auto qtype = ldns_rr_get_type(q);
  // Each flag is switched off only by the opposite type: a question for A drops AAAA, while one
  // for ANY keeps both.
  const bool wantA = qtype != LDNS_RR_TYPE_AAAA;
  const bool wantAAAA = qtype != LDNS_RR_TYPE_A;
  const size_t count = ldns_rr_list_rr_count(answers);

  // The names the answer is about: the question's and every alias reached from it.
  std::vector<const ldns_rdf*> names{ldns_rr_owner(q)};
  auto known = [&](const ldns_rdf* d) {
    for (const ldns_rdf* n : names) {
      if (ldns_dname_compare(n, d) == 0) return true;
    }
    return false;
  };
  // Aliases may come in any order, so passes repeat until one adds nothing. With "b CNAME c"
  // listed before "a CNAME b" and a question for a, the first pass adds b and the second adds c.
  // Targets already known are not added, which ends a loop such as a to b to a. No new pass starts
  // once 16 names are known.
  for (bool grew = true; grew && names.size() < 16;) {
    grew = false;
    for (size_t i = 0; i < count; ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(answers, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) < 1) continue;
      const ldns_rdf* target = ldns_rr_rdf(rr, 0);
      if (known(ldns_rr_owner(rr)) && !known(target)) {
        names.push_back(target);
        grew = true;
      }
    }
  }

  for (size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_rd_count(rr) < 1) continue;
    if (!known(ldns_rr_owner(rr))) continue;
    const ldns_rdf* d = ldns_rr_rdf(rr, 0);
    const auto type = ldns_rr_get_type(rr);
    // The size test guards the fixed-length copy: exactly 4 bytes for A and, below, 16 for AAAA.
    // Addresses keep the order of the records, duplicates included.
    if (type == LDNS_RR_TYPE_A && wantA && ldns_rdf_size(d) == 4) {
      net::IPv4::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(d), 4);
      out.emplace_back(net::IPv4(b));
    } else if (type == LDNS_RR_TYPE_AAAA && wantAAAA && ldns_rdf_size(d) == 16) {
      net::IPv6::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(d), 16);
      out.emplace_back(net::IPv6(b));
    }
  }
  return out;
}

std::string RcodeText(int rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    default:
      // Codes without a name here keep their number: 9 gives "RCODE9".
      return Sprintf("RCODE%d", rcode);
  }
}

}  // namespace core::component::resolver::dnsclient
