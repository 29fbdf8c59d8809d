/*
 * Speaks HTTP/2 as a client by driving an nghttp2 session over one connection. Two coroutines own
 * the traffic: readLoop feeds received bytes to the session, whose callbacks update the stream
 * states, and writeLoop sends whatever the session has queued. Stream and ClientConn calls only
 * change state under the mutex of Core::changed, wake the waiters and, where needed, park until a
 * callback or a failure changes something. Transport sits on top, keeps connections by authority,
 * and dials when none can take another request.
 */
#include "core/transport/http2/client.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::http2 {

namespace asio = boost::asio;
namespace errors = common::errors;
namespace task = common::task;
namespace pool = common::pool;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;  // of one response head
constexpr size_t kSendBatch = 64 * 1024;       // bytes gathered from the session per write
// Size of the one buffer readLoop reuses for its reads.
constexpr size_t kReadChunk = 16 * 1024;

// A zero deadline means no limit, which WaitList::Wait expects as an empty optional.
std::optional<task::TimePoint> limitOf(net::Deadline d) {
  if (d == net::Deadline{}) return std::nullopt;
  return d;
}
// A zero deadline never expires; one equal to the current time already has.
bool expired(net::Deadline d) { return d != net::Deadline{} && d <= std::chrono::steady_clock::now(); }

// For nghttp2's own negative return codes. The HTTP/2 error codes a peer sends are worded in
// onStreamClose by another function.
Error sessionError(int rv) { return Error(Sprintf("http2: %s", nghttp2_strerror(rv))); }

}  // namespace

// Names are compared exactly, and HTTP/2 sends them in lower case, so ask for "content-type". The
// first match wins, and a missing field looks the same as an empty one.
std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k == name) return v;
  }
  return {};
}

// State shared by a Stream handle and the session callbacks. nghttp2 holds it as a raw pointer, so
// the entry in Core::streams must keep it alive until onStreamClose, even when the handle is gone.
struct Stream::State {
  int32_t id = 0;
  // Request body: the bytes of the Write in progress, not yet taken by the session.
  std::span<const uint8_t> pending;
  // No more body will come. readBody turns this into the end of the stream once pending is empty.
  bool writeEnded = false;
  // Response.
  ResponseHead building;
  size_t headBytes = 0;
  bool headDone = false;
  ResponseHead head;
  std::vector<uint8_t> recv;
  // Bytes of recv before this offset have been read. The buffer is emptied when the offset reaches
  // its end, so recv.size() - recvOff is what a reader can still take.
  size_t recvOff = 0;
  bool remoteEnded = false;
  bool closed = false;  // the session closed the stream
  bool reset = false;   // we cancelled it
  // This end has stopped reading and writing. Unlike reset, it does not by itself mean that the
  // stream was cancelled.
  bool abandoned = false;
  std::optional<Error> err;
  net::Deadline readDeadline{}, writeDeadline{};
};

// Both loops hold a shared_ptr to this, so it outlives the ClientConn until they have returned.
// The session keeps its raw address for the callbacks, so it must stay where it was allocated.
struct ClientConn::Core {
  explicit Core(net::ConnPtr c) : conn(std::move(c)) {}
  ~Core() {
    if (session) nghttp2_session_del(session);
  }

  net::ConnPtr conn;
  task::WaitList changed;  // its mutex guards everything below and every Stream::State
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream::State>> streams;
  std::optional<Error> err;
  bool closed = false;
  // Set by the server's GOAWAY or by Shutdown. New streams are then refused, while open ones carry
  // on.
  bool goaway = false;
  uint64_t nextPing = 1;
  std::map<uint64_t, bool> pings;  // opaque data -> acknowledged

  // With the lock held: ends the connection with e (the first error stays).
  void fail(const Error& e) {
    if (!err) err = e;
    closed = true;
    // A stream that already has its own error keeps it, so its reader learns the nearer cause. The
    // entries stay in the map: once closed is set, the loops return without running the session
    // again.
    for (auto& [id, st] : streams) {
      if (!st->err) st->err = *err;
    }
    (void)conn->Close();
    changed.WakeAll();
  }

  // Null for a stream the session no longer knows and for stream 0, so callbacks must check the
  // result.
  Stream::State* stateOf(int32_t id) {
    return static_cast<Stream::State*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // Session callbacks (called inside mem_recv and mem_send, with the lock held).
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* c = static_cast<Core*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = c->stateOf(frame->hd.stream_id);
    if (!st || st->headDone) return 0;  // trailers are not kept
    // HTTP/2 counts 32 bytes on top of each field, so many tiny fields reach the limit too.
    // ":status" with "200" counts 7 + 3 + 32 = 42.
    st->headBytes += namelen + valuelen + 32;
    // This code makes nghttp2 reset the one stream; the connection and its other streams go on.
    if (st->headBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      // nghttp2 has already checked that the value is three digits, so "204" runs through 2, 20
      // and 204.
      for (char ch : v) status = status * 10 + (ch - '0');
      st->building.Status = status;
    } else {
      st->building.Header.emplace_back(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<Core*>(ud);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        auto* st = c->stateOf(frame->hd.stream_id);
        if (!st) break;
        // headDone lets one block become the head; a later block on the same stream is trailers
        // and leaves it alone.
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !st->headDone) {
          if (st->building.Status >= 100 && st->building.Status < 200) {
            st->building = {};  // informational: the real head follows
            st->headBytes = 0;
          } else {
            st->head = std::move(st->building);
            st->headDone = true;
          }
        }
        // Checked for both frame types, because a response without a body ends on its HEADERS
        // frame. For DATA, onData has stored the bytes before this runs, so a reader never sees
        // the end ahead of them.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remoteEnded = true;
        break;
      }
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          uint64_t opaque = 0;
          std::memcpy(&opaque, frame->ping.opaque_data, 8);
          // An acknowledgement for a ping that has given up finds no entry and is dropped.
          if (auto it = c->pings.find(opaque); it != c->pings.end()) it->second = true;
        }
        break;
      case NGHTTP2_GOAWAY:
        c->goaway = true;
        break;
      default:
        break;
    }
    c->changed.WakeAll();
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto* st = c->stateOf(id);
    if (!st || st->abandoned || st->reset) {
      // Nobody will read it: give the window back at once.
      if (nghttp2_session_consume(s, id, len) != 0) nghttp2_session_consume_connection(s, len);
      return 0;
    }
    // The bytes are copied because nghttp2's pointer is valid only during the callback. The stream
    // window limits how much can pile up here, since it opens again only as bytes are consumed.
    st->recv.insert(st->recv.end(), data, data + len);
    c->changed.WakeAll();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& st = *it->second;
    st.closed = true;
    // After our own cancel no error is stored: Read, Write and Head report ErrClosed from the
    // reset flag instead.
    if (code != NGHTTP2_NO_ERROR && !st.err && !st.reset) {
      st.err = Error(Sprintf("http2: stream %d reset: %s", id, nghttp2_http2_strerror(code)));
    }
    if (!st.headDone && !st.err && !st.reset) st.err = Error("http2: stream closed before the response head");
    // Must come after the last use of st, since this may free the State if the Stream handle is
    // gone. The smaller map also lets Shutdown finish and makes room for a new request.
    c->streams.erase(it);
    c->changed.WakeAll();
    return 0;
  }

  // Called by nghttp2 while writeLoop gathers output. It takes as much of the waiting Write as
  // fits: with 40000 bytes pending and a length of 16384, three calls take 16384, 16384 and 7232,
  // and the last one wakes the writer. Pending bytes are served before writeEnded is looked at, so
  // closing does not cut off a Write in progress.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto* st = static_cast<Stream::State*>(src->ptr);
    if (!st->pending.empty()) {
      size_t n = std::min(length, st->pending.size());
      std::memcpy(buf, st->pending.data(), n);
      st->pending = st->pending.subspan(n);
      if (st->pending.empty()) c->changed.WakeAll();  // the writer's bytes are all taken
      return static_cast<ssize_t>(n);
    }
    if (st->writeEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Nothing to send yet. nghttp2 will not ask again until nghttp2_session_resume_data is called,
    // which is why Write, CloseWrite and CloseLocal call it.
    return NGHTTP2_ERR_DEFERRED;
  }

  // Feeds the session from the connection until it fails or closes.
  static Task<void> readLoop(std::shared_ptr<Core> c) {
    pool::Buffer buf = pool::Get(kReadChunk);
    for (;;) {
      // The read runs without the lock, so streams can be used while the connection is quiet. That
      // is also why closed is checked again after it.
      auto n = co_await c->conn->Read(buf.Bytes());
      std::lock_guard l(c->changed.Mutex());
      if (c->closed) co_return;
      if (!n) {
        // The end of the connection gets its own error, because ErrEOF from Stream::Read means
        // that the response body ended properly.
        c->fail(n.error() == errors::ErrEOF ? Error("http2: connection closed by the server") : n.error());
        co_return;
      }
      auto rv = nghttp2_session_mem_recv(c->session, buf.data(), *n);
      if (rv < 0) {
        c->fail(sessionError(static_cast<int>(rv)));
        co_return;
      }
      c->changed.WakeAll();  // the writer may have acknowledgements to send
    }
  }

  // Sends what the session has queued, waiting while there is nothing.
  static Task<void> writeLoop(std::shared_ptr<Core> c) {
    std::vector<uint8_t> out;
    // The size is tested before each append, so a batch can pass kSendBatch by one piece; the
    // extra room is meant for that.
    out.reserve(kSendBatch + kReadChunk);
    for (;;) {
      {
        std::unique_lock lk(c->changed.Mutex());
        for (;;) {
          if (c->closed) co_return;
          out.clear();
          const uint8_t* data = nullptr;
          ssize_t len = 0;
          // Each piece is copied at once, since nghttp2 may reuse its memory on the next call.
          // Leaving the loop with a full batch loses nothing: the rest stays queued for the next
          // round.
          while (out.size() < kSendBatch && (len = nghttp2_session_mem_send(c->session, &data)) > 0) {
            out.insert(out.end(), data, data + len);
          }
          if (len < 0) {
            c->fail(sessionError(static_cast<int>(len)));
            co_return;
          }
          if (!out.empty()) break;
          if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) {
            c->fail(Error("http2: connection finished"));  // both sides said GOAWAY and are done
            co_return;
          }
          (void)co_await c->changed.Wait(lk, std::nullopt, asio::as_tuple(asio::use_awaitable));
          // Wait comes back with the lock released. It must be held again before the session is
          // touched.
          lk.lock();
        }
      }
      // The lock is gone by now and out is this coroutine's own, so a slow peer does not hold up
      // callbacks or callers.
      auto w = co_await c->conn->Write(out);
      if (!w) {
        std::lock_guard l(c->changed.Mutex());
        c->fail(w.error());
        co_return;
      }
    }
  }

  // Parks the caller until something changes or the deadline passes; ErrTimeout then.
  Task<Status> wait(std::unique_lock<std::mutex>& lk, net::Deadline deadline) {
    // A deadline already in the past fails without parking.
    if (expired(deadline)) co_return Fail(errors::ErrTimeout);
    auto [ec] = co_await changed.Wait(lk, limitOf(deadline), asio::as_tuple(asio::use_awaitable));
    lk.lock();
    // Success means only that something woke the list, perhaps for another stream, so callers test
    // their own condition again in a loop.
    if (ec == asio::error::timed_out) co_return Fail(errors::ErrTimeout);
    if (ec) co_return Fail(errors::ErrCanceled);
    co_return Status{};
  }
};

// A peer that negotiated nothing has an empty protocol and fails here as well.
Status RequireH2(const component::tls::ConnectionState& st) {
  if (st.NegotiatedProtocol != "h2") {
    return Fail(Sprintf("http2: unexpected ALPN protocol %s, want %s", st.NegotiatedProtocol, "h2"));
  }
  return {};
}

// conn is copied into conn_ and then moved into Core, so conn_ has to be initialised first.
ClientConn::ClientConn(net::ConnPtr conn) : conn_(conn), core_(std::make_shared<Core>(std::move(conn))) {}

// An open Stream holds a reference to its ClientConn, so this runs once no Stream is left. Closing
// is what makes both loops return.
ClientConn::~ClientConn() { (void)Close(); }

// Takes the connection over even when it fails: on an error after the null check, dropping cc
// closes it and frees a session that was created. The loops are spawned last, so the setup needs
// no lock.
Result<std::shared_ptr<ClientConn>> ClientConn::New(net::ConnPtr conn) {
  if (!conn) return Fail("http2: no connection");
  auto cc = std::shared_ptr<ClientConn>(new ClientConn(std::move(conn)));
  auto& core = *cc->core_;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    if (cbs) nghttp2_session_callbacks_del(cbs);
    return Fail("http2: out of memory");
  }
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Core::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Core::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Core::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Core::onStreamClose);
  // Windows then open only through the consume calls, as the application reads. With automatic
  // updates a slow reader would let recv grow without limit.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The stream limit assumed until the server's SETTINGS arrive.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
  int rv = nghttp2_session_client_new2(&core.session, cbs, &core, opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) return Fail(sessionError(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
  };
  // These calls only queue frames; writeLoop sends them once it runs.
  if ((rv = nghttp2_submit_settings(core.session, NGHTTP2_FLAG_NONE, settings, std::size(settings))) != 0 ||
      (rv = nghttp2_session_set_local_window_size(core.session, NGHTTP2_FLAG_NONE, 0, kConnWindow)) != 0) {
    return Fail(sessionError(rv));
  }
  auto ex = cc->conn_->GetExecutor();
  task::Spawn(ex, Core::readLoop(cc->core_), "http2 read");
  task::Spawn(ex, Core::writeLoop(cc->core_), "http2 write");
  return cc;
}

// Queues the request and returns without waiting for the network, so a later failure shows up in
// the Stream's own calls.
Result<StreamPtr> ClientConn::Open(const Request& req) {
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view n, std::string_view v) {
    // The entries point into req. Without the no-copy flags nghttp2 copies names and values during
    // the submit, so req need not outlive this call.
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", req.Method);
  add(":scheme", req.Scheme);
  add(":authority", req.Authority);
  add(":path", req.Path.empty() ? std::string_view("/") : std::string_view(req.Path));
  // Ordinary fields come after the four pseudo-headers, an order HTTP/2 demands.
  for (const auto& [n, v] : req.Header) add(n, v);

  auto st = std::make_shared<Stream::State>();
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = &Core::readBody;
  std::lock_guard l(core_->changed.Mutex());
  if (core_->closed) return Fail(core_->err.value_or(errors::ErrClosed));
  if (core_->goaway) return Fail("http2: connection is going away");
  int32_t id =
      nghttp2_submit_request(core_->session, nullptr, nva.data(), nva.size(), req.Body ? &prd : nullptr, st.get());
  if (id < 0) return Fail(sessionError(id));
  st->id = id;
  if (!req.Body) st->writeEnded = true;
  core_->streams[id] = st;
  core_->changed.WakeAll();
  return StreamPtr(new Stream(shared_from_this(), st, id));
}

// The answer holds only while the lock is held; Open can still refuse afterwards, which RoundTrip
// covers with a second attempt.
bool ClientConn::CanTakeNewRequest() const {
  std::lock_guard l(core_->changed.Mutex());
  if (core_->closed || core_->goaway) return false;
  const uint32_t limit = nghttp2_session_get_remote_settings(core_->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // Client stream ids are odd and never reused. The largest id this lets through is 2^31 - 3,
  // after which the connection takes no more requests and another one is dialled.
  return core_->streams.size() < limit && nghttp2_session_get_next_stream_id(core_->session) < (1u << 31) - 2;
}

size_t ClientConn::ActiveStreams() const {
  std::lock_guard l(core_->changed.Mutex());
  return core_->streams.size();
}

bool ClientConn::Closed() const {
  std::lock_guard l(core_->changed.Mutex());
  return core_->closed;
}

// Streams still open fail with ErrClosed. A second call changes nothing, and the first error
// stays.
Status ClientConn::Close() {
  std::lock_guard l(core_->changed.Mutex());
  if (!core_->closed) core_->fail(errors::ErrClosed);
  return {};
}

// Measures from before the lock is taken until the acknowledgement is noticed, so time spent
// queued behind other output counts too.
Task<Result<std::chrono::nanoseconds>> ClientConn::Ping(Context ctx) {
  auto core = core_;
  // wait knows only about a deadline, so a cancelled context has to wake the list itself for
  // ctx.Err() to be looked at.
  auto reg = ctx.OnDone([core] {
    std::lock_guard l(core->changed.Mutex());
    core->changed.WakeAll();
  });
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lk(core->changed.Mutex());
  if (core->closed) co_return Fail(core->err.value_or(errors::ErrClosed));
  const uint64_t opaque = core->nextPing++;
  uint8_t data[8];
  // The number goes out and comes back in host byte order, so onFrameRecv can compare it without
  // swapping.
  std::memcpy(data, &opaque, 8);
  if (int rv = nghttp2_submit_ping(core->session, NGHTTP2_FLAG_NONE, data); rv != 0) co_return Fail(sessionError(rv));
  core->pings[opaque] = false;
  core->changed.WakeAll();
  const net::Deadline deadline = ctx.Deadline().value_or(net::Deadline{});
  for (;;) {
    // Tested before closed, so a ping that was answered still succeeds if the connection failed
    // just after.
    if (core->pings[opaque]) break;
    if (core->closed) {
      core->pings.erase(opaque);
      co_return Fail(core->err.value_or(errors::ErrClosed));
    }
    if (auto e = ctx.Err()) {
      core->pings.erase(opaque);
      co_return Fail(*e);
    }
    if (auto st = co_await core->wait(lk, deadline); !st) {
      core->pings.erase(opaque);
      // The deadline is the context's, so the timeout is reported with the context's error.
      co_return Fail(st.error() == errors::ErrTimeout ? errors::ErrDeadlineExceeded : st.error());
    }
  }
  core->pings.erase(opaque);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// Refuses new streams, waits for the open ones to end, then closes. If the context ends first, the
// remaining streams fail with ErrClosed; the returned status is success either way.
Task<Status> ClientConn::Shutdown(Context ctx) {
  auto core = core_;
  // Keeps the ClientConn alive while this is parked, because its destructor would close the
  // connection under the streams being waited for.
  auto self = shared_from_this();
  auto reg = ctx.OnDone([core] {
    std::lock_guard l(core->changed.Mutex());
    core->changed.WakeAll();
  });
  std::unique_lock lk(core->changed.Mutex());
  if (!core->closed) {
    nghttp2_submit_goaway(core->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(core->session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    core->goaway = true;
    core->changed.WakeAll();
  }
  const net::Deadline deadline = ctx.Deadline().value_or(net::Deadline{});
  while (!core->closed && !core->streams.empty() && !ctx.Done()) {
    if (!co_await core->wait(lk, deadline)) break;
  }
  if (!core->closed) core->fail(errors::ErrClosed);
  co_return Status{};
}

// Cancels the stream if it is still open. The State may live on in the map until the session
// reports the close, and abandoned makes onData hand back whatever arrives meanwhile. The lock is
// released before the members are destroyed, so dropping the last reference to the ClientConn can
// take it again in Close.
Stream::~Stream() {
  std::lock_guard l(conn_->core_->changed.Mutex());
  st_->abandoned = true;
  st_->pending = {};
  if (!st_->closed && !st_->reset && !conn_->core_->closed) {
    nghttp2_submit_rst_stream(conn_->core_->session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    st_->reset = true;
  }
  // Bytes received and never read go back to the connection window.
  if (size_t left = st_->recv.size() - st_->recvOff; left > 0 && !conn_->core_->closed) {
    nghttp2_session_consume_connection(conn_->core_->session, left);
  }
  conn_->core_->changed.WakeAll();
}

// Ends both directions at once. Bytes already received can no longer be read; they stay in recv
// until the destructor returns them to the connection window.
void Stream::Reset() {
  auto& core = *conn_->core_;
  std::lock_guard l(core.changed.Mutex());
  if (!st_->closed && !st_->reset && !core.closed)
    nghttp2_submit_rst_stream(core.session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
  st_->reset = true;
  st_->pending = {};
  core.changed.WakeAll();
}

// Ends our body in the normal way, without a cancel, and throws away the rest of the response.
// Dropping the handle while the stream is still open does cancel it.
void Stream::CloseLocal() {
  auto& core = *conn_->core_;
  std::lock_guard l(core.changed.Mutex());
  if (st_->abandoned) return;
  st_->abandoned = true;
  st_->pending = {};
  if (!core.closed) {
    if (size_t left = st_->recv.size() - st_->recvOff; left > 0) nghttp2_session_consume_connection(core.session, left);
    // Wakes the deferred body so that readBody can report its end. writeEnded is set a few lines
    // down, but under the same lock, so the session cannot ask before then.
    if (!st_->writeEnded && !st_->closed) nghttp2_session_resume_data(core.session, id_);
  }
  // Emptied after its size went back to the window; the destructor then finds nothing left and
  // does not return the bytes twice.
  st_->recv.clear();
  st_->recvOff = 0;
  st_->writeEnded = true;
  core.changed.WakeAll();
}

// Applies to Head as well. The wake-up makes a parked reader loop and wait again with the new
// deadline.
void Stream::SetReadDeadline(net::Deadline t) {
  std::lock_guard l(conn_->core_->changed.Mutex());
  st_->readDeadline = t;
  conn_->core_->changed.WakeAll();
}

void Stream::SetWriteDeadline(net::Deadline t) {
  std::lock_guard l(conn_->core_->changed.Mutex());
  st_->writeDeadline = t;
  conn_->core_->changed.WakeAll();
}

Status Stream::CloseWrite() {
  auto& core = *conn_->core_;
  std::lock_guard l(core.changed.Mutex());
  if (st_->writeEnded) return {};
  st_->writeEnded = true;
  // Without this a deferred body would stay silent and the server would not see the request end.
  if (!st_->closed && !core.closed) nghttp2_session_resume_data(core.session, id_);
  core.changed.WakeAll();
  return {};
}

Task<Result<ResponseHead>> Stream::Head() {
  // core is a reference into the connection, so this copy keeps it valid while the coroutine is
  // parked.
  auto conn = conn_;
  auto& core = *conn->core_;
  std::unique_lock lk(core.changed.Mutex());
  for (;;) {
    if (st_->reset || st_->abandoned) co_return Fail(errors::ErrClosed);
    // Comes before the error checks, so a head that arrived is still returned after the stream or
    // connection has failed.
    if (st_->headDone) co_return st_->head;
    if (st_->err) co_return Fail(*st_->err);
    if (core.err) co_return Fail(*core.err);
    if (auto w = co_await core.wait(lk, st_->readDeadline); !w) co_return Fail(w.error());
  }
}

// Returns once the session has taken every byte, which does not mean the server has them. The
// buffer is not copied up front, so it must stay valid until then, and pending holds one span, so
// a second Write must not begin before the first returns. On failure the part already taken is not
// reported.
Task<Result<size_t>> Stream::Write(std::span<const uint8_t> buf) {
  auto conn = conn_;
  auto& core = *conn->core_;
  std::unique_lock lk(core.changed.Mutex());
  if (st_->writeEnded || st_->reset || st_->abandoned) co_return Fail(errors::ErrClosed);
  if (st_->err) co_return Fail(*st_->err);
  if (st_->closed || core.closed) co_return Fail(core.err.value_or(errors::ErrClosed));
  if (buf.empty()) co_return size_t{0};
  st_->pending = buf;
  // Starts the body again after readBody deferred it; without this call the bytes would wait here.
  nghttp2_session_resume_data(core.session, id_);
  core.changed.WakeAll();
  for (;;) {
    // Checked first: a reset or a close of this end drops what the session has not taken yet,
    // and the write did not complete.
    if (st_->reset || st_->abandoned) co_return Fail(errors::ErrClosed);
    if (st_->pending.empty()) co_return buf.size();
    std::optional<Error> e;
    if (st_->err)
      e = *st_->err;
    else if (st_->closed || core.closed)
      e = core.err.value_or(errors::ErrClosed);
    if (!e) {
      if (auto w = co_await core.wait(lk, st_->writeDeadline); !w) e = w.error();
    }
    if (e) {
      st_->pending = {};  // the caller's buffer is no longer ours to read
      co_return Fail(*e);
    }
  }
}

Task<Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  auto conn = conn_;
  auto& core = *conn->core_;
  std::unique_lock lk(core.changed.Mutex());
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    // A reset, a local close and a passed deadline all come before buffered bytes, while stream
    // errors and the end of the body come after them, so data that arrived before a failure is
    // still delivered.
    if (st_->reset || st_->abandoned) co_return Fail(errors::ErrClosed);
    if (expired(st_->readDeadline)) co_return Fail(errors::ErrTimeout);
    if (size_t avail = st_->recv.size() - st_->recvOff; avail > 0) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), st_->recv.data() + st_->recvOff, n);
      // With 25 bytes buffered and a 10-byte buffer, the offset goes to 10 and 20, and the third
      // read empties the buffer.
      st_->recvOff += n;
      if (st_->recvOff == st_->recv.size()) {
        st_->recv.clear();
        st_->recvOff = 0;
      }
      if (!core.closed) {
        // The window opens as the application reads.
        if (st_->closed || nghttp2_session_consume(core.session, id_, n) != 0) {
          nghttp2_session_consume_connection(core.session, n);
        }
        core.changed.WakeAll();
      }
      co_return n;
    }
    if (st_->err) co_return Fail(*st_->err);
    if (st_->remoteEnded) co_return Fail(errors::ErrEOF);
    if (core.err) co_return Fail(*core.err);
    if (auto w = co_await core.wait(lk, st_->readDeadline); !w) co_return Fail(w.error());
  }
}

Transport::~Transport() { CloseIdleConnections(); }

// Closes each kept connection, including those with open streams. They are taken out of the map
// first, so the closing happens without the transport's lock. A dial in progress is not stopped
// and adds its connection afterwards.
void Transport::CloseIdleConnections() {
  std::vector<ClientConnPtr> all;
  {
    std::lock_guard l(changed_.Mutex());
    for (auto& [a, e] : byAuthority_) {
      all.insert(all.end(), e.conns.begin(), e.conns.end());
      e.conns.clear();
    }
  }
  for (auto& c : all) (void)c->Close();
}

// Picks the first live connection with room, or dials one. The callback holds this, so the
// Transport must outlive the call.
Task<Result<ClientConnPtr>> Transport::connFor(Context ctx, std::string authority) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(changed_.Mutex());
    changed_.WakeAll();
  });
  const net::Deadline deadline = ctx.Deadline().value_or(net::Deadline{});
  {
    std::unique_lock lk(changed_.Mutex());
    for (;;) {
      auto& e = byAuthority_[authority];
      std::erase_if(e.conns, [](const ClientConnPtr& c) { return c->Closed(); });
      for (const auto& c : e.conns) {
        if (c->CanTakeNewRequest()) co_return c;
      }
      // One caller per authority dials and the others wait, then scan again. That is how many
      // simultaneous requests end up sharing one connection.
      if (!e.dialing) {
        e.dialing = true;
        break;
      }
      if (auto err = ctx.Err()) co_return Fail(*err);
      auto [ec] = co_await changed_.Wait(lk, limitOf(deadline), asio::as_tuple(asio::use_awaitable));
      lk.lock();
      if (ec) co_return Fail(ctx.Err().value_or(errors::ErrDeadlineExceeded));
    }
  }
  // Dialled without the lock, so requests to other authorities are not held up.
  auto conn = co_await dial_(ctx, authority);
  Result<ClientConnPtr> cc = conn ? ClientConn::New(*conn) : Result<ClientConnPtr>(Fail(conn.error()));
  std::lock_guard l(changed_.Mutex());
  auto& e = byAuthority_[authority];
  // Cleared on failure too; otherwise the waiters would never dial. After a failed dial, one of
  // them finds the flag down and makes the next attempt itself.
  e.dialing = false;
  if (cc) e.conns.push_back(*cc);
  changed_.WakeAll();
  co_return cc;
}

Task<Result<StreamPtr>> Transport::RoundTrip(Context ctx, Request req) {
  // A kept connection can go away between the pick and the open: then one more try.
  for (int attempt = 0;; ++attempt) {
    auto cc = co_await connFor(ctx, req.Authority);
    if (!cc) co_return Fail(cc.error());
    auto st = (*cc)->Open(req);
    // The second result is returned whatever it is. A failed dial is not repeated here, because
    // connFor's error returns at once.
    if (st || attempt == 1) co_return st;
  }
}

}  // namespace core::transport::http2
