/*
 * Reads and edits DNS messages through the ldns packet that each Msg exposes with Raw(). The
 * question helpers share one lookup of the first question, so a message without one gives an
 * empty, zero or false result. Replies start from MakeReply, which fills the header and question,
 * and callers then add flags or records on top. Apart from the messages passed in, no state is
 * kept. Lists and records obtained from a packet still belong to it, while strings and clones made
 * by ldns have to be freed or handed over.
 */
#include "core/dns/util.hpp"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <ldns/ldns.h>

#include "core/common/format/format.hpp"

namespace core::dns {

namespace net = common::net;

namespace {

// The record is borrowed from m's packet, so it must not be freed or used after the question
// section is replaced.
const ldns_rr* firstQuestion(const Msg& m) {
  const ldns_rr_list* q = ldns_pkt_question(m.Raw());
  if (!q || ldns_rr_list_rr_count(q) == 0) return nullptr;
  return ldns_rr_list_rr(q, 0);
}

// ldns allocates the text with malloc, hence the copy and the free. A failed conversion gives an
// empty string.
std::string ownerText(const ldns_rr* rr) {
  char* s = ldns_rdf2str(ldns_rr_owner(rr));
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// The three record sections, in order.
constexpr ldns_pkt_section kSections[] = {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY, LDNS_SECTION_ADDITIONAL};

// Hands out the packet's own list, even for a const message, so SetMsgTTL can edit records in
// place. It may be null, which callers check.
ldns_rr_list* sectionRef(const Msg& m, ldns_pkt_section s) {
  switch (s) {
    case LDNS_SECTION_ANSWER:
      return ldns_pkt_answer(m.Raw());
    case LDNS_SECTION_AUTHORITY:
      return ldns_pkt_authority(m.Raw());
    default:
      return ldns_pkt_additional(m.Raw());
  }
}

}  // namespace

std::string QuestionKey(const Msg& m) {
  const ldns_rr* q = firstQuestion(m);
  if (!q) return {};
  // The name's wire form (labels exactly as received, so letter case counts), then class and
  // type: a key that tells every question apart without formatting any text.
  const ldns_rdf* owner = ldns_rr_owner(q);
  // Wire names contain zero bytes, so the length is passed explicitly. "a.test" takes 8 bytes (1,
  // a, 4, t, e, s, t, 0), which makes a 12-byte key with the four below.
  std::string key(reinterpret_cast<const char*>(ldns_rdf_data(owner)), ldns_rdf_size(owner));
  const auto klass = static_cast<uint16_t>(ldns_rr_get_class(q));
  const auto type = static_cast<uint16_t>(ldns_rr_get_type(q));
  // High byte first: class IN (1) with type AAAA (28) appends 00 01 00 1C.
  key.push_back(static_cast<char>(klass >> 8));
  key.push_back(static_cast<char>(klass));
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type));
  return key;
}

std::string QuestionText(const Msg& m) {
  const ldns_rr* q = firstQuestion(m);
  if (!q) return {};
  // The text form ends in a newline, possibly after a tab, so both are stripped to keep log lines
  // whole.
  char* s = ldns_rr2str(q);
  std::string out = s ? s : "";
  std::free(s);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\t')) out.pop_back();
  return out;
}

uint16_t QuestionType(const Msg& m) {
  const ldns_rr* q = firstQuestion(m);
  return q ? static_cast<uint16_t>(ldns_rr_get_type(q)) : 0;
}

bool IsIPRequest(const Msg& m) {
  const ldns_rr* q = firstQuestion(m);
  if (!q || ldns_rr_get_class(q) != LDNS_RR_CLASS_IN) return false;
  const auto t = ldns_rr_get_type(q);
  return t == LDNS_RR_TYPE_A || t == LDNS_RR_TYPE_AAAA;
}

void SetMsgTTL(Msg& m, uint32_t ttl) {
  for (auto s : kSections) {
    ldns_rr_list* list = sectionRef(m, s);
    if (!list) continue;
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) ldns_rr_set_ttl(ldns_rr_list_rr(list, i), ttl);
  }
}

std::optional<uint32_t> MinTTL(const Msg& m) {
  std::optional<uint32_t> out;
  for (auto s : kSections) {
    const ldns_rr_list* list = sectionRef(m, s);
    if (!list) continue;
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      const uint32_t ttl = ldns_rr_ttl(ldns_rr_list_rr(list, i));
      // The empty optional stands for "no record yet", which keeps a real TTL of 0 distinct. TTLs
      // 300, 60, 120 give 300, then 60, which stays.
      if (!out || ttl < *out) out = ttl;
    }
  }
  return out;
}

std::vector<IP> MsgToIP(const Msg& m) {
  std::vector<IP> out;
  for (auto& [ip, ttl] : AnswerAddrsWithTTL(m)) out.push_back(ip);
  return out;
}

// The root name "." becomes empty, so MsgToDomain gives the same result for a root question as for
// no question.
std::string TrimDot(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::string MsgToDomain(const Msg& m) {
  const ldns_rr* q = firstQuestion(m);
  if (!q) return {};
  return TrimDot(ownerText(q));
}

// Only the header and question are written: records already in reply stay, as do its authoritative
// and recursion-available flags.
void MakeReply(Msg& reply, const Msg& query, int rcode) {
  ldns_pkt* r = reply.Raw();
  const ldns_pkt* q = query.Raw();
  ldns_pkt_set_id(r, ldns_pkt_id(q));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(q));
  if (ldns_pkt_get_opcode(q) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r, ldns_pkt_rd(q));
    ldns_pkt_set_cd(r, ldns_pkt_cd(q));
  }
  ldns_rr_list* questions = ldns_rr_list_new();
  // Cloned because each packet frees its own records; sharing one would free it twice.
  if (const ldns_rr* first = firstQuestion(query)) ldns_rr_list_push_rr(questions, ldns_rr_clone(first));
  // The setter below only swaps the pointer, so the old list would leak if not freed here. The
  // count is a separate field and is set by hand.
  ldns_rr_list_deep_free(ldns_pkt_question(r));
  ldns_pkt_set_question(r, questions);
  ldns_pkt_set_qdcount(r, static_cast<uint16_t>(ldns_rr_list_rr_count(questions)));
  ldns_pkt_set_rcode(r, static_cast<uint8_t>(rcode));
}

Msg EmptyAnswer(const Msg& query) {
  Msg m;
  MakeReply(m, query, dnsclient::RcodeSuccess);
  SetAuthoritative(m, true);
  return m;
}

Msg FailureReply(const Msg& query) {
  Msg m;
  MakeReply(m, query, dnsclient::RcodeServerFailure);
  return m;
}

// Pass only A or AAAA as type: any other value takes the 16-byte branch yet is still stored as the
// record's type. Without a question in query nothing is appended.
void AppendAddressRR(Msg& m, const Msg& query, uint16_t type, const IP& ip, uint32_t ttl) {
  const ldns_rr* q = firstQuestion(query);
  if (!q) return;
  ldns_rdf* data = nullptr;
  if (type == LDNS_RR_TYPE_A) {
    // to_v4 throws for an address that is not IPv4 after unmapping, so an A record needs an IPv4
    // or IPv4-mapped ip.
    const auto b = net::Unmap(ip).to_v4().to_bytes();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data());
  } else {
    const auto b = ip.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4()).to_bytes()
                              : ip.to_v6().to_bytes();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, b.size(), b.data());
  }
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_push_rdf(rr, data);
  // The packet takes ownership of rr and raises its answer count.
  ldns_pkt_push_rr(m.Raw(), LDNS_SECTION_ANSWER, rr);
}

std::vector<std::pair<IP, uint32_t>> AnswerAddrsWithTTL(const Msg& m) {
  std::vector<std::pair<IP, uint32_t>> out;
  const ldns_rr_list* answers = ldns_pkt_answer(m.Raw());
  if (!answers) return out;
  for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* d = ldns_rr_rdf(rr, 0);
    const auto type = ldns_rr_get_type(rr);
    // The size check guards the fixed-length copy; a record of unexpected size is skipped.
    if (type == LDNS_RR_TYPE_A && ldns_rdf_size(d) == 4) {
      net::IPv4::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(d), 4);
      out.emplace_back(net::IPv4(b), ldns_rr_ttl(rr));
    } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(d) == 16) {
      net::IPv6::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(d), 16);
      out.emplace_back(net::Unmap(net::IPv6(b)), ldns_rr_ttl(rr));
    }
  }
  return out;
}

Msg TruncatedReply(const Msg& reply, const Msg& query) {
  Msg t;
  MakeReply(t, query, reply.Rcode());
  // MakeReply leaves these two flags alone, so they are carried over from the full reply.
  ldns_pkt_set_aa(t.Raw(), ldns_pkt_aa(reply.Raw()));
  ldns_pkt_set_ra(t.Raw(), ldns_pkt_ra(reply.Raw()));
  ldns_pkt_set_tc(t.Raw(), true);
  // Setting a payload size is what makes ldns write an EDNS record when the message is packed.
  if (ldns_pkt_edns(query.Raw())) ldns_pkt_set_edns_udp_size(t.Raw(), dnsclient::EDNSPayloadSize);
  return t;
}

size_t UDPLimit(const Msg& query) {
  constexpr size_t kPlain = 512;
  if (!ldns_pkt_edns(query.Raw())) return kPlain;
  // An advertised size of 100 still gives 512, while 4096 gives 4096.
  return std::max<size_t>(kPlain, ldns_pkt_edns_udp_size(query.Raw()));
}

void ClearAnswer(Msg& m) {
  ldns_rr_list_deep_free(ldns_pkt_answer(m.Raw()));
  // An empty list rather than null leaves the section ready for later appends.
  ldns_pkt_set_answer(m.Raw(), ldns_rr_list_new());
  ldns_pkt_set_ancount(m.Raw(), 0);
}

void SetAuthoritative(Msg& m, bool ra) {
  ldns_pkt_set_aa(m.Raw(), true);
  // With ra false the flag keeps its earlier value; it is not cleared.
  if (ra) ldns_pkt_set_ra(m.Raw(), true);
}

}  // namespace core::dns
