/*
 * Runs an nghttp3 session over a QUIC connection, in the client or the server role. Bytes read
 * from a stream go into the session through readStream, and the session's callbacks fill the
 * Exchange kept for that stream id. In the other direction one writer task takes framed bytes out
 * of the session and puts them on the streams. The mutex of changed_ guards the session and the
 * maps, and WakeAll tells the writer that there may be something to send. Start has to succeed
 * before a request is submitted, since it creates the session and binds its control streams.
 */
#include "core/transport/http3/conn.hpp"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp3/nghttp3.h>

#include "core/common/format/format.hpp"
#include "core/common/task/waitlist.hpp"

namespace core::transport::http3 {

// RoundTrip hands this back unwrapped, so callers can compare the error with ==.
const Error ErrBodyTooLarge = Error::Sentinel("http3: response body too large");

namespace {

namespace asio = boost::asio;
namespace task = common::task;
namespace errors = common::errors;

// One request or response being exchanged on a stream.
struct Exchange {
  Request req;    // server: what arrived; client: what is sent
  Response resp;  // client: what arrived; server: what is sent
  // Points at req.Body or resp.Body of this same Exchange, so the Exchange must not be moved or
  // copied while a body is being sent.
  const std::vector<uint8_t>* sendBody = nullptr;
  size_t sendPos = 0;
  // Limits the body that arrives. Server exchanges keep this default, while a client's RoundTrip
  // sets its own.
  size_t maxBody = kMaxBody;
  bool headersDone = false;
  bool done = false;  // the peer ended its side
  // Set by the callbacks. It ends a client's reading early, and makes a server answer 413 in place
  // of calling the handler.
  std::optional<Error> err;
};

// Has to be owned by a shared_ptr: the background tasks each take a reference through
// shared_from_this, and nghttp3 holds the raw pointer as its user data.
class Session : public ClientConn, public std::enable_shared_from_this<Session> {
 public:
  Session(quic::ConnectionPtr c, bool server, Handler handler)
      : quic_(std::move(c)), server_(server), handler_(std::move(handler)) {}
  ~Session() override {
    if (h3_) nghttp3_conn_del(h3_);
  }

  // Sets up the session in a fixed order: create it, open three streams, bind them, and only then
  // spawn the tasks that drive it.
  Task<Status> Start() {
    nghttp3_callbacks cb{};
    cb.recv_header = onHeader;
    cb.recv_data = onData;
    cb.end_headers = onEndHeaders;
    cb.end_stream = onEndStream;
    cb.reset_stream = onReset;
    cb.stream_close = onClose;
    cb.deferred_consume = nullptr;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.qpack_max_dtable_capacity = 0;  // no dynamic table: nothing to block on
    settings.qpack_blocked_streams = 0;
    settings.max_field_section_size = 16 * 1024;
    int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this)
                     : nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
    if (rv != 0) co_return Fail("http3: session setup");
    if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, 100);
    // Our control stream and the two QPACK streams.
    quic::StreamPtr uni[3];
    // Opening a stream suspends, so this loop runs before the lock is taken. The streams are
    // collected here and registered together below.
    for (auto& s : uni) {
      auto o = co_await quic_->OpenUniStream(Context::Background());
      if (!o) co_return Fail(Wrap(o.error(), "http3: open control stream"));
      s = *o;
    }
    {
      std::lock_guard l(changed_.Mutex());
      // The writer finds its target in streams_ and drops bytes for an unknown id, so the control
      // streams must be in the map before it starts.
      for (auto& s : uni) streams_[s->StreamID()] = s;
      // The order carries meaning: the first stream is for control, the second for the QPACK
      // encoder and the third for the QPACK decoder.
      if (nghttp3_conn_bind_control_stream(h3_, uni[0]->StreamID()) != 0 ||
          nghttp3_conn_bind_qpack_streams(h3_, uni[1]->StreamID(), uni[2]->StreamID()) != 0) {
        co_return Fail("http3: bind control streams");
      }
    }
    auto self = shared_from_this();
    task::Spawn(self->writer(), "http3 writer");
    task::Spawn(self->acceptUni(), "http3 uni streams");
    if (server_) task::Spawn(self->acceptRequests(), "http3 requests");
    co_return Status{};
  }

  // Submits the request under the lock, then reads the response in the caller's own task while the
  // writer task sends. ctx bounds both opening the stream and reading the response.
  Task<Result<Response>> RoundTrip(Context ctx, Request req, size_t maxBody) override {
    auto self = shared_from_this();
    auto s = co_await quic_->OpenStream(ctx);
    if (!s) co_return Fail(Wrap(s.error(), "http3: open stream"));
    quic::StreamPtr st = *s;
    auto ex = std::make_shared<Exchange>();
    ex->req = std::move(req);
    ex->maxBody = maxBody;
    {
      std::lock_guard l(changed_.Mutex());
      // Both entries come before the submit, because the writer looks up the stream and readBody
      // looks up the exchange by this id.
      streams_[st->StreamID()] = st;
      exchanges_[st->StreamID()] = ex;
      std::vector<nghttp3_nv> nva;
      // HTTP/3 requires the pseudo-header fields to precede the regular ones.
      addNV(nva, ":method", ex->req.Method);
      addNV(nva, ":scheme", ex->req.Scheme);
      addNV(nva, ":authority", ex->req.Authority);
      addNV(nva, ":path", ex->req.Path);
      for (const auto& h : ex->req.Headers) addNV(nva, h.Name, h.Value);
      nghttp3_data_reader dr{readBody};
      ex->sendBody = &ex->req.Body;
      // With an empty body no reader is passed, and the request ends with its headers. Otherwise
      // readBody supplies the body when the writer asks for data.
      int rv = nghttp3_conn_submit_request(h3_, st->StreamID(), nva.data(), nva.size(),
                                           ex->req.Body.empty() ? nullptr : &dr, ex.get());
      if (rv != 0) {
        forget(st->StreamID());
        co_return Fail(Sprintf("http3: submit request: %s", nghttp3_strerror(rv)));
      }
      // Without this the writer would notice the request only when its one-second wait runs out.
      changed_.WakeAll();
    }
    auto got = co_await readStream(st, ctx);
    std::lock_guard l(changed_.Mutex());
    // The maps let go of the exchange here, but ex is still read below through the reference this
    // coroutine holds.
    forget(st->StreamID());
    (void)st->Close();
    if (!got) co_return Fail(got.error());
    // readStream returns success when it stops because of ex->err, so the exchange's own error has
    // to be checked separately from got.
    if (ex->err) co_return Fail(*ex->err);
    if (!ex->done) co_return Fail(Error("http3: response incomplete"));
    // Zero stands for a missing :status as well as for one that onHeader could not parse.
    if (ex->resp.Status == 0) co_return Fail(Error("http3: response without status"));
    co_return std::move(ex->resp);
  }

  bool Usable() const override { return !quic_->Err(); }
  Status Close() override { return quic_->CloseWithError(kNoError, {}); }

 private:
  // The texts must outlive the submit call (nghttp3 copies them there).
  static void addNV(std::vector<nghttp3_nv>& nva, std::string_view name, std::string_view value) {
    // nghttp3_nv has non-const pointers although the texts are only read. The NONE flag is what
    // makes nghttp3 take copies.
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                             NGHTTP3_NV_FLAG_NONE});
  }

  // The callbacks below run inside nghttp3 calls made with the mutex held, so they use the maps
  // directly and must not lock it again.
  static Session* self(void* u) { return static_cast<Session*>(u); }
  // Null for an id without an exchange, such as a control or QPACK stream. The caller holds the
  // mutex.
  Exchange* exchange(int64_t id) {
    auto it = exchanges_.find(id);
    return it == exchanges_.end() ? nullptr : it->second.get();
  }
  void forget(int64_t id) {
    streams_.erase(id);
    exchanges_.erase(id);
    statusText_.erase(id);
  }

  // Gives nghttp3 the whole remaining body as one piece, always marked as the last. A 5-byte body
  // yields length 5 and returns 1; an empty one returns 0, leaving just the end of the stream.
  static nghttp3_ssize readBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* u,
                                void*) {
    auto* ex = self(u)->exchange(id);
    *flags = NGHTTP3_DATA_FLAG_EOF;
    if (!ex || !ex->sendBody || veccnt == 0) return 0;
    const auto& b = *ex->sendBody;
    // This is a pointer into the exchange's body, not a copy; the bytes are copied later, by the
    // writer.
    vec[0].base = const_cast<uint8_t*>(b.data()) + ex->sendPos;
    vec[0].len = b.size() - ex->sendPos;
    ex->sendPos = b.size();
    return vec[0].len ? 1 : 0;
  }

  static int onHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u,
                      void*) {
    auto* ex = self(u)->exchange(id);
    if (!ex) return 0;
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    std::string hn(reinterpret_cast<const char*>(n.base), n.len);
    std::string hv(reinterpret_cast<const char*>(v.base), v.len);
    if (self(u)->server_) {
      if (hn == ":method")
        ex->req.Method = hv;
      else if (hn == ":scheme")
        ex->req.Scheme = hv;
      else if (hn == ":authority")
        ex->req.Authority = hv;
      else if (hn == ":path")
        ex->req.Path = hv;
      else if (ex->req.Headers.size() < 64)
        ex->req.Headers.push_back({hn, hv});
    } else if (hn == ":status") {
      int code = 0;
      // 1000 marks a bad value and sticks. "200" goes 2, 20, 200; "2x0" goes 2, 1000, 1000 and
      // ends as status 0, as does "1234", which reaches 1234.
      for (char c : hv) code = (c >= '0' && c <= '9' && code < 1000) ? code * 10 + (c - '0') : 1000;
      ex->resp.Status = code < 1000 ? code : 0;
    } else if (ex->resp.Headers.size() < 64) {
      ex->resp.Headers.push_back({hn, hv});
    }
    return 0;
  }

  static int onEndHeaders(nghttp3_conn*, int64_t id, int, void* u, void*) {
    if (auto* ex = self(u)->exchange(id)) ex->headersDone = true;
    return 0;
  }

  static int onData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* u, void*) {
    auto* ex = self(u)->exchange(id);
    if (!ex || ex->err) return 0;
    auto& body = self(u)->server_ ? ex->req.Body : ex->resp.Body;
    // Checked before appending, so the body never grows past the cap: with 65530 bytes held and a
    // cap of 65535, 10 more set the error and none of them are kept.
    if (body.size() + n > ex->maxBody) {
      ex->err = ErrBodyTooLarge;
      // Returning 0 keeps the connection and its other streams going; further data of this
      // exchange is discarded.
      return 0;
    }
    body.insert(body.end(), data, data + n);
    return 0;
  }

  static int onEndStream(nghttp3_conn*, int64_t id, void* u, void*) {
    auto* s = self(u);
    auto* ex = s->exchange(id);
    if (!ex) return 0;
    ex->done = true;
    // The handler runs right here, within the read call and under the lock, so the rest of the
    // session waits until it returns.
    if (s->server_) s->respond(id, *ex);
    s->changed_.WakeAll();
    return 0;
  }

  static int onReset(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
    if (auto* ex = self(u)->exchange(id)) ex->err = quic::StreamResetError(code, true);
    self(u)->changed_.WakeAll();
    return 0;
  }

  static int onClose(nghttp3_conn*, int64_t id, uint64_t, void* u, void*) {
    auto* s = self(u);
    if (s->server_) s->forget(id);
    s->changed_.WakeAll();
    return 0;
  }

  // Server: answers a complete request (lock held).
  void respond(int64_t id, Exchange& ex) {
    // A request body over the cap is answered with 413 and the handler is not called.
    ex.resp = ex.err ? Response{413, {}, {}} : handler_(ex.req);
    ex.sendBody = &ex.resp.Body;
    ex.sendPos = 0;
    // Kept in a map so that the characters outlive the name-value array that points at them.
    statusText_[id] = std::to_string(ex.resp.Status);
    std::vector<nghttp3_nv> nva;
    addNV(nva, ":status", statusText_[id]);
    for (const auto& h : ex.resp.Headers) addNV(nva, h.Name, h.Value);
    // Unlike a client request, a response gets a reader even for an empty body; readBody then ends
    // the stream with no data.
    nghttp3_data_reader dr{readBody};
    (void)nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), &dr);
  }

  // Feeds what arrives on s to the session until the peer ends it (or the exchange is done).
  Task<Status> readStream(quic::StreamPtr s, Context ctx) {
    std::vector<uint8_t> buf(16384);
    const int64_t id = s->StreamID();
    for (;;) {
      {
        std::lock_guard l(changed_.Mutex());
        // A client stops as soon as its response is complete or has failed. A server reads on to
        // the end of the stream, which is where its answer is produced.
        if (auto* ex = exchange(id); ex && (ex->done || ex->err) && !server_) co_return Status{};
      }
      auto n = co_await common::task::WithContext(ctx, s->Read(buf));
      // The end of the stream is no failure: it is passed on as zero bytes with the fin flag,
      // which lets the session finish the message.
      const bool fin = !n && n.error() == errors::ErrEOF;
      if (!n && !fin) co_return Fail(n.error());
      std::lock_guard l(changed_.Mutex());
      const uint8_t* data = n ? buf.data() : nullptr;
      const size_t len = n ? *n : 0;
      auto rv = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
      // A negative result is an error of the whole session, so the connection is closed and not
      // just this stream.
      if (rv < 0) {
        (void)quic_->CloseWithError(static_cast<uint64_t>(nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv))),
                                    {});
        co_return Fail(Sprintf("http3: %s", nghttp3_strerror(static_cast<int>(rv))));
      }
      // What was read may have queued output, for example a server's response.
      changed_.WakeAll();
      if (fin) co_return Status{};
    }
  }

  Task<void> acceptUni() {
    auto keep = shared_from_this();
    for (;;) {
      auto s = co_await quic_->AcceptUniStream(Context::Background());
      if (!s) co_return;
      // Control and QPACK streams stay open as long as the connection, so reading one in this loop
      // would keep the next from being accepted.
      task::Spawn(keep->peerUni(*s), "http3 peer stream");
    }
  }

  Task<void> peerUni(quic::StreamPtr s) {
    auto keep = shared_from_this();
    (void)co_await readStream(s, Context::Background());
  }

  Task<void> acceptRequests() {
    auto keep = shared_from_this();
    for (;;) {
      auto s = co_await quic_->AcceptStream(Context::Background());
      if (!s) co_return;
      quic::StreamPtr st = *s;
      {
        std::lock_guard l(changed_.Mutex());
        // Registered before serveStream starts reading, so that the callbacks find the exchange
        // from the first header on.
        streams_[st->StreamID()] = st;
        auto ex = std::make_shared<Exchange>();
        exchanges_[st->StreamID()] = ex;
        nghttp3_conn_set_stream_user_data(h3_, st->StreamID(), ex.get());
      }
      task::Spawn(keep->serveStream(st), "http3 request");
    }
  }

  Task<void> serveStream(quic::StreamPtr s) {
    auto keep = shared_from_this();
    // The 30 seconds cover receiving the request; the response is sent by the writer and is not
    // bound by them.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    (void)co_await readStream(s, ctx);
    cancel();
  }

  // Moves what the session has to send onto the streams, in order, until the connection ends.
  Task<void> writer() {
    auto keep = shared_from_this();
    std::vector<uint8_t> out;
    for (;;) {
      quic::StreamPtr target;
      bool fin = false;
      {
        std::unique_lock lk(changed_.Mutex());
        for (;;) {
          if (quic_->Err()) co_return;
          // Stays -1 when the session has nothing to send, which leads to the wait below.
          int64_t id = -1;
          int f = 0;
          std::array<nghttp3_vec, 16> vec;
          auto n = nghttp3_conn_writev_stream(h3_, &id, &f, vec.data(), vec.size());
          if (n < 0) {
            lk.unlock();
            (void)quic_->CloseWithError(
                static_cast<uint64_t>(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n))), {});
            co_return;
          }
          if (id >= 0) {
            out.clear();
            // The pieces point into memory of the session and the exchanges, so they are copied
            // before the lock is released for the write.
            for (nghttp3_ssize i = 0; i < n; ++i) out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
            // Tells the session that these bytes were taken; otherwise the next call would offer
            // them again. It is also needed for an empty piece that only carries the end.
            nghttp3_conn_add_write_offset(h3_, id, out.size());
            // The bytes are copied into the stream, which keeps them until acknowledged.
            nghttp3_conn_add_ack_offset(h3_, id, out.size());
            fin = f != 0;
            if (auto it = streams_.find(id); it != streams_.end()) target = it->second;
            if (target) break;
            continue;  // a stream already gone: its bytes have nowhere to go
          }
          // Woken by every change of the session; the bound also notices a connection that ended.
          auto token = asio::as_tuple(asio::use_awaitable);
          auto [ec] = co_await changed_.Wait(lk, std::chrono::steady_clock::now() + std::chrono::seconds(1), token);
          (void)ec;
          // Wait comes back with the lock released, and the next pass needs it again.
          lk.lock();
        }
      }
      // Written without the lock, so readers can go on feeding the session meanwhile. An empty out
      // means that only the end of the stream is left to send.
      if (!out.empty()) {
        auto w = co_await target->Write(out);
        // A failed write gives up this piece alone; the loop goes on with other streams and leaves
        // at the top once the connection has ended.
        if (!w) continue;
      }
      if (fin) (void)target->CloseWrite();
    }
  }

  quic::ConnectionPtr quic_;
  const bool server_;
  Handler handler_;
  // Owned here: created in Start, freed in the destructor, and null until then.
  nghttp3_conn* h3_ = nullptr;
  mutable task::WaitList changed_;  // its mutex guards the session and the maps
  std::map<int64_t, quic::StreamPtr> streams_;
  std::map<int64_t, std::shared_ptr<Exchange>> exchanges_;
  std::map<int64_t, std::string> statusText_;
};

}  // namespace

Task<Result<ClientConnPtr>> NewClientConn(quic::ConnectionPtr c) {
  // A client needs no handler, since only the server role calls respond.
  auto s = std::make_shared<Session>(std::move(c), false, nullptr);
  auto st = co_await s->Start();
  if (!st) co_return Fail(st.error());
  co_return ClientConnPtr(s);
}

Task<Result<Response>> RoundTrip(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, quic::Config cfg,
                                 Request req, size_t maxBody) {
  if (cfg.NextProtos.empty()) cfg.NextProtos = {"h3"};
  auto c = co_await quic::Dial(ctx, std::move(pc), remote, std::move(cfg));
  if (!c) co_return Fail(c.error());
  quic::ConnectionPtr conn = *c;
  auto cc = co_await NewClientConn(conn);
  if (!cc) {
    (void)conn->CloseWithError(kNoError, {});
    co_return Fail(cc.error());
  }
  // The result is held while the connection is closed, so success and failure take the same way
  // out.
  auto resp = co_await (*cc)->RoundTrip(ctx, std::move(req), maxBody);
  (void)(*cc)->Close();
  co_return resp;
}

Task<void> Serve(quic::ConnectionPtr c, Handler handler) {
  // c is copied, not moved, because it is still needed to close the connection or to wait for its
  // end.
  auto s = std::make_shared<Session>(c, true, std::move(handler));
  auto st = co_await s->Start();
  if (!st) {
    (void)c->CloseWithError(kNoError, {});
    co_return;
  }
  (void)co_await c->Done();
}

}  // namespace core::transport::http3
