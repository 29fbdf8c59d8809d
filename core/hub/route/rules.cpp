// The rule list, single DNS queries through the core's resolver, and the fake-address flush.
#include <ldns/ldns.h>

#include <boost/json.hpp>

#include "core/common/task/context.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/hub/route/router.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::hub::route {

namespace json = boost::json;
namespace resolver = component::resolver;
using bhttp::verb;
using common::task::Context;

namespace {

Task<Reply> getRules(Exchange&) {
  json::array list;
  // Rules are listed in table order, and an empty table still gives {"rules":[]} because the array
  // is created before the loop.
  for (const auto& r : tunnel::Rules()->rules) {
    json::object o;
    const constant::RuleType type = r->RuleType();
    o["type"] = type.String();
    o["payload"] = r->Payload();
    o["proxy"] = r->Adapter();
    const bool counted = type == constant::RuleType::GeoIP || type == constant::RuleType::GeoSite;
    // A size is reported when the type is GeoIP or GeoSite and the object really is a RuleGroup.
    // In other cases the cast is skipped or gives null and the size is -1, which a client can tell
    // from a group with 0 entries.
    const auto* group = counted ? dynamic_cast<const constant::RuleGroup*>(r.get()) : nullptr;
    o["size"] = group ? group->GetRecodeSize() : -1;
    list.push_back(std::move(o));
  }
  json::object o;
  o["rules"] = std::move(list);
  co_return JSONReply(200, o);
}

// ldns_rdf2str allocates the text with malloc, so it is copied and then released with free. A
// failed conversion gives null, which becomes "" here.
std::string rdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// The record's presentation form after its owner, TTL, class and type.
std::string recordData(const ldns_rr* rr) {
  // The fields are joined by single spaces: an MX record with preference 10 and host
  // mail.example.com. gives "10 mail.example.com.". A record without fields gives "".
  std::string out;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    if (i) out += ' ';
    out += rdfText(ldns_rr_rdf(rr, i));
  }
  return out;
}

// A null list gives an empty array, as the loop condition tests the pointer before the count.
// Types go out as numbers, so an AAAA record has type 28.
json::array records(const ldns_rr_list* list) {
  json::array out;
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    json::object o;
    o["name"] = rdfText(ldns_rr_owner(rr));
    o["type"] = static_cast<int>(ldns_rr_get_type(rr));
    o["TTL"] = ldns_rr_ttl(rr);
    o["data"] = recordData(rr);
    out.push_back(std::move(o));
  }
  return out;
}

// The record type of an exact mnemonic ("AAAA", not "aaaa").
std::optional<uint16_t> recordType(const std::string& name) {
  // ldns ignores case and also takes the generic "TYPEn" form, so the result is turned back into
  // text and compared. "aaaa" and "TYPE28" both become 28, then "AAAA", and are refused. The text
  // from ldns_rr_type2str is allocated and must be freed before either return.
  const ldns_rr_type t = ldns_get_rr_type_by_name(name.c_str());
  if (t == 0) return std::nullopt;
  char* canonical = ldns_rr_type2str(t);
  const bool exact = canonical && name == canonical;
  std::free(canonical);
  if (!exact) return std::nullopt;
  return static_cast<uint16_t>(t);
}

// Answers one lookup as JSON. A disabled resolver, a query that can't be built and a failed
// exchange give 500, while an unknown type gives 400.
Task<Reply> queryDNS(Exchange& ex) {
  auto r = resolver::DefaultResolver.load();
  if (!r) co_return ErrorReply(500, "DNS section is disabled");
  std::string name = ex.Req().Query("name").value_or("");
  std::string typeName = ex.Req().Query("type").value_or("");
  if (typeName.empty()) typeName = "A";
  auto qtype = recordType(typeName);
  if (!qtype) co_return ErrorReply(400, "invalid query type");
  // The query gets a fully qualified name: "example.com" becomes "example.com.". A missing name
  // becomes ".", which asks for the root.
  if (!name.ends_with('.')) name += '.';
  auto query = resolver::dnsclient::NewQuery(name, *qtype);
  if (!query) co_return ErrorReply(500, query.error().Message());
  // The context derives from Background, so the timeout bounds the lookup, not the client's
  // connection. It is cancelled once the exchange has ended, before the result is checked, so both
  // outcomes release it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
  auto exchange = r->ExchangeContext(ctx, std::move(*query));
  auto reply = co_await std::move(exchange);
  cancel();
  if (!reply) co_return ErrorReply(500, reply.error().Message());

  const ldns_pkt* p = reply->Raw();
  json::object o;
  // A DNS error code is not an HTTP error: a name that does not exist still gives a 200 reply,
  // with Status 3 (NXDOMAIN).
  o["Status"] = static_cast<int>(ldns_pkt_get_rcode(p));
  json::array questions;
  const ldns_rr_list* q = ldns_pkt_question(p);
  for (size_t i = 0; q && i < ldns_rr_list_rr_count(q); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(q, i);
    json::object e;
    e["Name"] = rdfText(ldns_rr_owner(rr));
    e["Qtype"] = static_cast<int>(ldns_rr_get_type(rr));
    e["Qclass"] = static_cast<int>(ldns_rr_get_class(rr));
    questions.push_back(std::move(e));
  }
  o["Question"] = std::move(questions);
  o["TC"] = static_cast<bool>(ldns_pkt_tc(p));
  o["RD"] = static_cast<bool>(ldns_pkt_rd(p));
  o["RA"] = static_cast<bool>(ldns_pkt_ra(p));
  o["AD"] = static_cast<bool>(ldns_pkt_ad(p));
  o["CD"] = static_cast<bool>(ldns_pkt_cd(p));
  const std::pair<const char*, const ldns_rr_list*> sections[] = {
      {"Answer", ldns_pkt_answer(p)}, {"Authority", ldns_pkt_authority(p)}, {"Additional", ldns_pkt_additional(p)}};
  for (const auto& [key, list] : sections) {
    // Empty sections are left out of the object, whereas "Question" is present even as an empty
    // array.
    if (list && ldns_rr_list_rr_count(list) > 0) o[key] = records(list);
  }
  co_return JSONReply(200, o);
}

Task<Reply> flushFakeIPPool(Exchange&) {
  if (auto st = resolver::FlushFakeIP(); !st) co_return ErrorReply(400, st.error().Message());
  co_return NoContent();
}

}  // namespace

void ruleRoutes(const RouteTable& t) { t.add(verb::get, "/rules", getRules); }
void dnsRoutes(const RouteTable& t) { t.add(verb::get, "/dns/query", queryDNS); }
void cacheRoutes(const RouteTable& t) { t.add(verb::post, "/cache/fakeip/flush", flushFakeIPPool); }

}  // namespace core::hub::route
