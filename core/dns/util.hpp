// Small operations on DNS messages shared by the upstream clients, the resolver, the handler
// chain and the server.
//
//   std::string key = QuestionKey(query);      // name as asked, class and type, as bytes
//   SetMsgTTL(answer, 1);                       // every record; the EDNS option is not a record
//   MakeReply(reply, query, RcodeSuccess);     // the query's id, flags and first question
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/addr.hpp"
#include "core/component/resolver/dnsclient/msg.hpp"

namespace core::dns {

using common::net::IP;
using component::resolver::dnsclient::Msg;
namespace dnsclient = component::resolver::dnsclient;

inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;

// The key of the first question: its name exactly as received (in wire form, letter case
// kept), its class and its type, as bytes. Empty for a message without a question.
std::string QuestionKey(const Msg& m);
// The first question in the codec's text form ("a.test.\tIN\tA"), for log lines.
std::string QuestionText(const Msg& m);
// The first question's type (0 without one).
uint16_t QuestionType(const Msg& m);
// Class IN and type A or AAAA.
bool IsIPRequest(const Msg& m);

// Sets the TTL of every record of the answer, authority and additional sections. The EDNS
// option pseudo-record is kept apart by the codec (its TTL field carries the extended rcode,
// version and DO flag), so it is never touched.
void SetMsgTTL(Msg& m, uint32_t ttl);
// The smallest TTL of the records of the answer, authority and additional sections; none when
// all three are empty.
std::optional<uint32_t> MinTTL(const Msg& m);

// The addresses of the A and AAAA records of the answer section, in order; an IPv4-mapped
// IPv6 address becomes the IPv4 address.
std::vector<IP> MsgToIP(const Msg& m);
// The first question's name without its final dots ("" without a question).
std::string MsgToDomain(const Msg& m);
// A name without its final dots.
std::string TrimDot(std::string name);

// Makes reply an answer to query: the query's id, the response flag, the query's opcode (with
// its recursion-desired and checking-disabled flags for a standard query), the query's first
// question alone, and rcode.
void MakeReply(Msg& reply, const Msg& query, int rcode);
// A reply with rcode 0 and no records, authoritative and recursion-available.
Msg EmptyAnswer(const Msg& query);
// A server-failure reply without records.
Msg FailureReply(const Msg& query);

// The reply cut down to fit a client's UDP limit: header, rcode and flags of reply, query's
// first question, no records, TC set, and an EDNS record when the query had one.
Msg TruncatedReply(const Msg& reply, const Msg& query);
// The client's UDP limit: its EDNS payload size (at least 512), else 512.
size_t UDPLimit(const Msg& query);

// Appends to m's answer section an A record (type A) or an AAAA record holding the 16-byte form
// of ip (an IPv4 address as its IPv4-mapped form), named as query's first question was asked,
// class IN.
void AppendAddressRR(Msg& m, const Msg& query, uint16_t type, const IP& ip, uint32_t ttl);
// The A and AAAA records of the answer section: address (IPv4-mapped made IPv4) and TTL.
std::vector<std::pair<IP, uint32_t>> AnswerAddrsWithTTL(const Msg& m);
// Replaces the answer section by nothing.
void ClearAnswer(Msg& m);
// Sets the authoritative and recursion-available flags.
void SetAuthoritative(Msg& m, bool ra);

}  // namespace core::dns
