/*
 * Answers local DNS queries by passing them along a chain in which a step either replies itself or
 * hands the query to the next one. NewHandler picks the steps from the settings of the resolver
 * and the enhancer, and the resolver step ends the chain. A step that replies also marks the DNS
 * context with the kind of source. NewQuickCheck repeats the steps' conditions without running
 * them, so a change to one has to be made in both places.
 */
#include "core/dns/middleware.hpp"

#include "core/common/format/format.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace net = common::net;
namespace clock = common::clock;

// Wraps from the back, so the first middleware ends up outermost and sees the query first: {A, B}
// becomes A(B(last)). An empty list gives last itself.
handler compose(const std::vector<middleware>& middlewares, handler last) {
  handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

namespace {

struct question {
  uint16_t type = 0;
  uint16_t klass = 0;
  std::string host;  // without the final dots
};

// A message without a question gives type 0, which NewQuickCheck tests for.
question firstQuestion(const Msg& m) {
  auto q = m.FirstQuestion();
  if (!q) return {};
  return {q->type, q->klass, TrimDot(q->name)};
}

bool isINAddress(const question& q) {
  return q.klass == dnsclient::ClassINET && (q.type == dnsclient::TypeA || q.type == dnsclient::TypeAAAA);
}

Task<Result<Msg>> hostsStep(context::DNSContextPtr ctx, Msg r, resolver::HostsPtr hosts, MappingPtr mapping,
                            const handler& next) {
  const question q = firstQuestion(r);
  if (!isINAddress(q)) co_return co_await next(ctx, std::move(r));
  const auto* node = hosts->Search(q.host);
  if (!node) co_return co_await next(ctx, std::move(r));
  const IP ip = node->Data();
  if (q.type == dnsclient::TypeA && !net::Unmap(ip).is_v4()) co_return co_await next(ctx, std::move(r));
  Msg reply = r.Clone();
  ClearAnswer(reply);
  AppendAddressRR(reply, r, q.type, ip, kHostsTTL);
  // Stored in unmapped form, so that a later search for the plain IPv4 address finds the host.
  // mapping may be null, because NewHandler passes on whatever the enhancer has.
  if (mapping) mapping->SetWithExpire(net::Unmap(ip), q.host, clock::WallNow() + std::chrono::seconds(kHostsTTL));
  MakeReply(reply, r, dnsclient::RcodeSuccess);
  SetAuthoritative(reply, true);
  ctx->SetType(context::DNSTypeHost);
  co_return reply;
}

Task<Result<Msg>> fakeIPStep(context::DNSContextPtr ctx, Msg r, component::fakeip::PoolPtr pool, const handler& next) {
  const question q = firstQuestion(r);
  // Names on the skip list need their real address, so they go on down the chain.
  if (pool->ShouldSkipped(q.host)) co_return co_await next(ctx, std::move(r));
  switch (q.type) {
    case dnsclient::TypeA: {
      const IP ip = pool->Lookup(q.host);
      Msg reply = r.Clone();
      ClearAnswer(reply);
      AppendAddressRR(reply, r, dnsclient::TypeA, ip, 1);
      // A fake address is only good for the connection that follows.
      SetMsgTTL(reply, 1);
      MakeReply(reply, r, dnsclient::RcodeSuccess);
      SetAuthoritative(reply, true);
      ctx->SetType(context::DNSTypeFakeIP);
      co_return reply;
    }
    // An empty success rather than a forwarded query: a real IPv6 address, or an address hint in
    // an SVCB or HTTPS record, would let the client go round the fake address.
    case dnsclient::TypeAAAA:
    case TypeSVCB:
    case TypeHTTPS:
      ctx->SetType(context::DNSTypeFakeIP);
      co_return EmptyAnswer(r);
    default:
      co_return co_await next(ctx, std::move(r));
  }
}

Task<Result<Msg>> mappingStep(context::DNSContextPtr ctx, Msg r, MappingPtr mapping, const handler& next) {
  const question q = firstQuestion(r);
  if (!isINAddress(q)) co_return co_await next(ctx, std::move(r));
  // r is moved away here, which is why q was read before. The recording has to wait for the
  // answer, and a failure passes through with nothing recorded.
  auto answer = co_await next(ctx, std::move(r));
  if (!answer) co_return answer;
  const auto now = clock::WallNow();
  for (const auto& [ip, ttl] : AnswerAddrsWithTTL(*answer)) {
    mapping->SetWithExpire(ip, q.host, now + std::chrono::seconds(ttl));
  }
  co_return answer;
}

Task<Result<Msg>> resolverStep(context::DNSContextPtr ctx, Msg r, DNSResolverPtr res) {
  // Checked in the last step, so a hosts entry can still answer AAAA while IPv6 is off.
  if (!res->IPv6() && QuestionType(r) == dnsclient::TypeAAAA) co_return EmptyAnswer(r);
  const Context parent = *ctx;
  // Sends a clone, because r is still needed for the log line and for building the reply.
  auto answer = co_await res->ExchangeContext(parent, r.Clone());
  if (!answer) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", QuestionText(r), answer.error());
    co_return answer;
  }
  ctx->SetType(context::DNSTypeRaw);
  // Keeps the upstream's own response code, so a "no such name" reaches the client as such.
  MakeReply(*answer, r, answer->Rcode());
  SetAuthoritative(*answer, false);
  co_return answer;
}

}  // namespace

// The steps are coroutines that take next by reference, so the handler built here must outlive the
// tasks it returns. The same holds for the other two middlewares.
middleware withHosts(resolver::HostsPtr hosts, MappingPtr mapping) {
  return [hosts, mapping](handler next) -> handler {
    return [hosts, mapping, next](context::DNSContextPtr ctx, Msg r) {
      return hostsStep(std::move(ctx), std::move(r), hosts, mapping, next);
    };
  };
}

middleware withFakeIP(component::fakeip::PoolPtr pool) {
  return [pool](handler next) -> handler {
    return [pool, next](context::DNSContextPtr ctx, Msg r) {
      return fakeIPStep(std::move(ctx), std::move(r), pool, next);
    };
  };
}

middleware withMapping(MappingPtr mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContextPtr ctx, Msg r) {
      return mappingStep(std::move(ctx), std::move(r), mapping, next);
    };
  };
}

handler withResolver(DNSResolverPtr r) {
  return [r](context::DNSContextPtr ctx, Msg m) { return resolverStep(std::move(ctx), std::move(m), r); };
}

handler NewHandler(DNSResolverPtr r, EnhancerPtr e) {
  std::vector<middleware> steps;
  if (r->Hosts()) steps.push_back(withHosts(r->Hosts(), e->Mapping()));
  if (e->Mode() == constant::DNSMode::FakeIP && e->FakePool()) steps.push_back(withFakeIP(e->FakePool()));
  // Comes after the fake-address step, so in fake-ip mode it sees just the questions which that
  // step let through.
  if (e->Mode() != constant::DNSMode::Normal && e->Mapping()) steps.push_back(withMapping(e->Mapping()));
  return compose(steps, withResolver(std::move(r)));
}

// The caller relies on true meaning that no upstream is waited for. When in doubt the answer has
// to be false, which costs no more than a task.
quickCheck NewQuickCheck(DNSResolverPtr r, EnhancerPtr e) {
  component::fakeip::PoolPtr pool;
  if (e->Mode() == constant::DNSMode::FakeIP) pool = e->FakePool();
  return [r, pool](const Msg& m) {
    const question q = firstQuestion(m);
    if (q.type == 0) return true;  // answered with an error at once
    if (const auto& hosts = r->Hosts(); hosts && isINAddress(q)) {
      if (const auto* node = hosts->Search(q.host)) {
        // The same family rule as in hostsStep: an A question for an IPv6 entry is not answered
        // from the table.
        if (q.type == dnsclient::TypeAAAA || net::Unmap(node->Data()).is_v4()) return true;
      }
    }
    if (pool && !pool->ShouldSkipped(q.host)) {
      if (q.type == dnsclient::TypeA || q.type == dnsclient::TypeAAAA || q.type == TypeSVCB || q.type == TypeHTTPS) {
        return true;
      }
    }
    if (!r->IPv6() && q.type == dnsclient::TypeAAAA) return true;
    return r->Cached(m);
  };
}

Task<Result<Msg>> handlerWithContext(Context ctx, const handler& h, std::shared_ptr<Msg> msg) {
  if (!msg->FirstQuestion()) co_return Fail(std::string("at least one question is required"));
  auto dctx = context::NewDNSContext(ctx, msg);
  // The context keeps msg, so the chain gets a clone that it can move from.
  co_return co_await h(dctx, msg->Clone());
}

Task<Result<Msg>> LocalServer::ServeMsg(Context ctx, Msg m) {
  co_return co_await handlerWithContext(ctx, handler_, std::make_shared<Msg>(std::move(m)));
}

std::shared_ptr<LocalServer> NewLocalServer(DNSResolverPtr r, EnhancerPtr e) {
  return std::make_shared<LocalServer>(NewHandler(std::move(r), std::move(e)));
}

}  // namespace core::dns
