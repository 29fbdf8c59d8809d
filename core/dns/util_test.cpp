/*
 * Checks that question keys set apart queries differing in name case, class or type, and that a
 * truncated reply still matches its query and keeps its flags.
 */
#include "core/dns/util.hpp"

#include <gtest/gtest.h>

#include <ldns/ldns.h>

#include "testing/dns_fakes.hpp"

namespace core::dns {
namespace {

using testing_support::Query;

TEST(QuestionKey, TellsNameCaseClassAndTypeApart) {
  const std::string base = QuestionKey(Query("a.test", dnsclient::TypeA));
  EXPECT_EQ(QuestionKey(Query("a.test.", dnsclient::TypeA)), base);
  EXPECT_NE(QuestionKey(Query("A.test", dnsclient::TypeA)), base);
  EXPECT_NE(QuestionKey(Query("a.test", dnsclient::TypeAAAA)), base);
  auto chaos = Query("a.test", dnsclient::TypeA);
  // Only the class differs from base now, so an unequal key can come from nothing else.
  ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(chaos.Raw()), 0), LDNS_RR_CLASS_CH);
  EXPECT_NE(QuestionKey(chaos), base);
  EXPECT_EQ(QuestionKey(Msg()), "");
}

TEST(Reply, TruncationKeepsHeaderAndQuestion) {
  auto q = Query("big.test", TypeTXT);
  ldns_pkt_set_edns_udp_size(q.Raw(), 600);
  EXPECT_EQ(UDPLimit(q), 600u);
  // A message that advertises no size gets the classic DNS limit of 512 bytes.
  EXPECT_EQ(UDPLimit(Msg()), 512u);
  auto full = testing_support::Reply(q, {}, 0);
  // Set on the full reply alone, so finding it on the cut one shows it was carried over.
  ldns_pkt_set_ra(full.Raw(), true);
  auto cut = TruncatedReply(full, q);
  EXPECT_TRUE(cut.Truncated());
  EXPECT_EQ(cut.Id(), q.Id());
  EXPECT_EQ(cut.FirstQuestion()->name, "big.test.");
  EXPECT_TRUE(ldns_pkt_ra(cut.Raw()));
  EXPECT_TRUE(ldns_pkt_edns(cut.Raw()));
}

}  // namespace
}  // namespace core::dns
