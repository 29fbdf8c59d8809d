/*
 * Runs an nghttp2 server session over one Conn with two coroutines: readLoop feeds received bytes
 * to the session, writeLoop sends what the session has queued. The nghttp2 callbacks keep a
 * StreamState for each request and answer it, Accept wraps that state in a StreamConn, and the
 * StreamConn's Read and Write move body bytes through its buffers. The session and the stream
 * states are shared under the mutex of one wait list. Whoever changes them wakes all waiters, and
 * each waiter then checks its own condition again.
 */
#include "testing/h2_conn_server.hpp"

#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "core/common/task/waitlist.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace errors = core::common::errors;
namespace net = core::common::net;
namespace task = core::common::task;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
using task::Task;

namespace {

// A default-constructed deadline means no deadline; one equal to the current time has already
// expired.
bool expired(net::Deadline d) { return d != net::Deadline{} && d <= std::chrono::steady_clock::now(); }

// Shared by Core's map, the accept queue and the StreamConn. It outlives the session's own stream,
// so a reader can still drain recv after the map entry is gone.
struct StreamState {
  int32_t id = 0;
  H2ConnServer::Headers headers;
  // Request body received and not yet read.
  std::vector<uint8_t> recv;
  // Read advances this offset instead of erasing the front of recv: with 10 bytes received and 4
  // read it is 4 and 6 remain. At the end of recv both are reset.
  size_t recvOff = 0;
  bool remoteEnded = false;
  // Response body: the bytes of the Write in progress, not yet taken by the session.
  std::span<const uint8_t> pending;
  // No further writes are accepted; readBody reports the end of the body once pending is empty.
  bool writeEnded = false;
  bool endSent = false;      // the response's END_STREAM went out
  bool localClosed = false;  // Close was called on the stream's Conn
  bool closed = false;       // the session closed the stream
  net::Deadline readDeadline{}, writeDeadline{};
};

}  // namespace

// Both loops and every StreamConn hold a shared_ptr to this, so it lives until the last of them is
// done, even if the H2ConnServer is dropped earlier. The session keeps a raw pointer to it as user
// data, which stays valid because the destructor here deletes the session.
struct H2ConnServer::Core {
  explicit Core(net::ConnPtr c) : conn(std::move(c)) {}
  ~Core() {
    if (session) nghttp2_session_del(session);
  }

  net::ConnPtr conn;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  task::WaitList changed;  // its mutex guards everything below and every StreamState
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accepted;
  std::vector<Headers> requests;
  // Set once by fail and not cleared. Code that takes the mutex checks it before using the
  // session.
  bool closed = false;

  // Call with the mutex held. closed is set before the wake, so each waiter sees it on its next
  // check.
  void fail() {
    closed = true;
    (void)conn->Close();
    changed.WakeAll();
  }

  // Null for an unknown id. That includes stream 0, which carries connection frames such as
  // SETTINGS, so the callbacks skip those. The returned shared_ptr keeps the state alive even if
  // the entry is erased meanwhile.
  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // The callbacks run inside nghttp2_session_mem_recv and nghttp2_session_mem_send, which the
  // loops call with the mutex held; they must not lock it again. Only a request's first HEADERS
  // creates a state; trailers have another category and use the existing one.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<Core*>(ud);
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<StreamState>();
      st->id = f->hd.stream_id;
      c->streams[st->id] = st;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* ud) {
    auto* c = static_cast<Core*>(ud);
    if (auto st = c->find(f->hd.stream_id); st && f->hd.type == NGHTTP2_HEADERS) {
      // A repeated name keeps its last value.
      st->headers[std::string(reinterpret_cast<const char*>(n), nl)] =
          std::string(reinterpret_cast<const char*>(v), vl);
    }
    return 0;
  }

  // Supplies response bytes when the session builds a DATA frame. With 20000 bytes pending and len
  // 16384, the first call copies 16384 and the second 3616. With nothing pending and the response
  // still open it defers, and nghttp2 asks again only after nghttp2_session_resume_data.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto* st = static_cast<StreamState*>(src->ptr);
    if (!st->pending.empty()) {
      size_t n = std::min(len, st->pending.size());
      std::memcpy(buf, st->pending.data(), n);
      st->pending = st->pending.subspan(n);
      // Write waits for pending to be empty, so waking it earlier would gain nothing.
      if (st->pending.empty()) c->changed.WakeAll();
      return static_cast<ssize_t>(n);
    }
    // Tested after pending, so that the last bytes go out before the end of the stream.
    if (st->writeEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  // Called when a frame is complete, so for HEADERS every field has already passed through
  // onHeader.
  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto st = c->find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // A copy: trailers that arrive later change the stream's map but not this record.
      c->requests.push_back(st->headers);
      std::vector<nghttp2_nv> nva;
      auto add = [&](const std::string& k, const std::string& v) {
        // Without the NO_COPY flags nghttp2 copies names and values and does not write through
        // these pointers, hence the const_cast.
        nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
      };
      static const std::string status = ":status", ok = "200";
      // HTTP/2 requires pseudo-headers before regular fields, so :status comes first.
      add(status, ok);
      for (const auto& [k, v] : c->responseHeaders) add(k, v);
      nghttp2_data_provider prd{};
      // A raw pointer: the streams map owns the state until onStreamClose, after which the session
      // asks for no more body.
      prd.source.ptr = st.get();
      prd.read_callback = &readBody;
      // A failing callback makes nghttp2_session_mem_recv return a negative value, and readLoop
      // then ends the whole session.
      if (nghttp2_submit_response(s, st->id, nva.data(), nva.size(), &prd) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      c->accepted.push_back(st);
    }
    // A request without a body ends on HEADERS, one with a body usually on its last DATA frame.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->remoteEnded = true;
    }
    c->changed.WakeAll();
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* d, size_t n, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto st = c->find(id);
    if (!st || st->localClosed) {
      // Nobody will read it: the window goes back at once.
      if (nghttp2_session_consume(s, id, n) != 0) nghttp2_session_consume_connection(s, n);
      return 0;
    }
    // The window is not given back here; StreamConn::Read does that as it takes the bytes.
    st->recv.insert(st->recv.end(), d, d + n);
    c->changed.WakeAll();
    return 0;
  }

  // A closed stream's response has gone out whole: a request body still open is refused now.
  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<Core*>(ud);
    auto st = c->find(f->hd.stream_id);
    if (!st || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
        (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS)) {
      return 0;
    }
    st->endSent = true;
    // This handles a Close that came before the response's end was sent. When the end went out
    // first, after CloseWrite, StreamConn::Close submits the reset itself.
    if (st->localClosed && !st->remoteEnded) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  // Marks the shared state before dropping the map entry, so that a StreamConn still holding it
  // reads what is left in recv and then gets end of file.
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* c = static_cast<Core*>(ud);
    if (auto st = c->find(id)) {
      st->closed = true;
      st->remoteEnded = true;  // nothing more arrives
      c->streams.erase(id);
    }
    c->changed.WakeAll();
    return 0;
  }

  // Takes the shared_ptr by value, so Core stays alive while the coroutine is suspended. The mutex
  // is not held during the Conn's Read, only while the session handles the bytes.
  static Task<void> readLoop(std::shared_ptr<Core> c) {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await c->conn->Read(buf);
      std::lock_guard l(c->changed.Mutex());
      // The session may have been closed while the read was pending.
      if (c->closed) co_return;
      if (!n || nghttp2_session_mem_recv(c->session, buf.data(), *n) < 0) {
        c->fail();
        co_return;
      }
      // Received frames can queue replies such as a SETTINGS acknowledgement, which writeLoop has
      // to send.
      c->changed.WakeAll();
    }
  }

  // Collects output under the mutex and writes it to the Conn without the mutex. Having a single
  // writer keeps the session's frames in order.
  static Task<void> writeLoop(std::shared_ptr<Core> c) {
    std::vector<uint8_t> out;
    for (;;) {
      {
        std::unique_lock lk(c->changed.Mutex());
        for (;;) {
          if (c->closed) co_return;
          out.clear();
          const uint8_t* data = nullptr;
          ssize_t len = 0;
          // nghttp2's data pointer is valid only until the next call, so the bytes are copied. The
          // limit is checked before each chunk and can be passed by one: at 60000 bytes, a frame
          // of 16393 brings out to 76393.
          while (out.size() < 64 * 1024 && (len = nghttp2_session_mem_send(c->session, &data)) > 0) {
            out.insert(out.end(), data, data + len);
          }
          if (len < 0) {
            c->fail();
            co_return;
          }
          // Leaving this scope releases the mutex before the Write below.
          if (!out.empty()) break;
          (void)co_await c->changed.Wait(lk, std::nullopt, asio::as_tuple(asio::use_awaitable));
          // Wait comes back with lk released. The loop then looks at everything afresh, so a
          // change made in between is not lost.
          lk.lock();
        }
      }
      auto w = co_await c->conn->Write(out);
      if (!w) {
        std::lock_guard l(c->changed.Mutex());
        c->fail();
        co_return;
      }
    }
  }

  // Parks the caller until something changes or the deadline passes (ErrTimeout).
  Task<Status> wait(std::unique_lock<std::mutex>& lk, net::Deadline d) {
    // lk must be held on entry and is held again on every return. d is fixed for this one wait: a
    // setter that changes a deadline wakes the waiter, whose loop calls again with the new value.
    if (expired(d)) co_return Fail(errors::ErrTimeout);
    std::optional<task::TimePoint> limit;
    if (d != net::Deadline{}) limit = d;
    auto [ec] = co_await changed.Wait(lk, limit, asio::as_tuple(asio::use_awaitable));
    // Relocked before ec is examined, so the error returns hold the lock as well.
    lk.lock();
    if (ec == asio::error::timed_out) co_return Fail(errors::ErrTimeout);
    if (ec) co_return Fail(errors::ErrCanceled);
    co_return Status{};
  }
};

namespace {

// One request as a Conn. It keeps no data of its own: everything is in the shared StreamState,
// under Core's mutex.
class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<H2ConnServer::Core> c, std::shared_ptr<StreamState> st)
      : core_(std::move(c)), st_(std::move(st)) {}
  // Dropping the last reference also ends the response.
  ~StreamConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Declared before lk, so the mutex outlives the lock that refers to it.
    auto core = core_;
    std::unique_lock lk(core->changed.Mutex());
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      // The order of checks matters: a local close or an expired deadline wins over buffered data,
      // and buffered data wins over end of file. Bytes that arrived before the session ended can
      // therefore still be read.
      if (st_->localClosed) co_return Fail(errors::ErrClosed);
      if (expired(st_->readDeadline)) co_return Fail(errors::ErrTimeout);
      if (size_t avail = st_->recv.size() - st_->recvOff; avail > 0) {
        size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), st_->recv.data() + st_->recvOff, n);
        st_->recvOff += n;
        if (st_->recvOff == st_->recv.size()) {
          st_->recv.clear();
          st_->recvOff = 0;
        }
        if (!core->closed) {
          // Taking bytes reopens the stream's and the connection's windows. A closed stream has no
          // window left, so only the connection gets its share back.
          if (st_->closed || nghttp2_session_consume(core->session, st_->id, n) != 0) {
            nghttp2_session_consume_connection(core->session, n);
          }
          // Lets writeLoop send any WINDOW_UPDATE this has queued.
          core->changed.WakeAll();
        }
        co_return n;
      }
      if (st_->remoteEnded || core->closed) co_return Fail(errors::ErrEOF);
      if (auto w = co_await core->wait(lk, st_->readDeadline); !w) co_return Fail(w.error());
    }
  }

  // Lends buf to readBody, which copies from it as the client's windows allow, so buf must stay
  // valid until the call finishes. pending holds a single span, so writes on one stream must not
  // overlap.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto core = core_;
    std::unique_lock lk(core->changed.Mutex());
    if (st_->localClosed || st_->writeEnded || st_->closed || core->closed) co_return Fail(errors::ErrClosed);
    if (buf.empty()) co_return size_t{0};
    st_->pending = buf;
    // Restarts a body that readBody deferred. The result is ignored because the call also fails
    // when nothing was deferred, and readBody then finds pending by itself.
    nghttp2_session_resume_data(core->session, st_->id);
    core->changed.WakeAll();
    for (;;) {
      if (st_->pending.empty()) co_return buf.size();
      std::optional<Error> e;
      if (st_->localClosed || st_->closed || core->closed) e = errors::ErrClosed;
      if (!e) {
        if (auto w = co_await core->wait(lk, st_->writeDeadline); !w) e = w.error();
      }
      if (e) {
        st_->pending = {};  // the caller's buffer is no longer ours to read
        co_return Fail(*e);
      }
    }
  }

  // Ends only the response: the request body can still be read, and bytes already pending go out
  // before the end.
  Status CloseWrite() override {
    std::lock_guard l(core_->changed.Mutex());
    endResponse();
    return {};
  }
  Status Close() override {
    std::lock_guard l(core_->changed.Mutex());
    // A second Close, such as the destructor's, does nothing.
    if (st_->localClosed) return {};
    st_->localClosed = true;
    st_->pending = {};
    if (!core_->closed && !st_->closed) {
      // Unread request bytes go back to the connection window.
      if (size_t left = st_->recv.size() - st_->recvOff; left > 0) {
        nghttp2_session_consume_connection(core_->session, left);
      }
      st_->recv.clear();
      st_->recvOff = 0;
      // A reset sent before the response's end would overtake its last bytes: after it only.
      if (st_->endSent && !st_->remoteEnded) {
        nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_NO_ERROR);
      }
    }
    // localClosed is already set, so onFrameSend sees it when the END_STREAM goes out and can add
    // the reset.
    endResponse();
    core_->changed.WakeAll();
    return {};
  }
  net::Addr LocalAddr() const override { return core_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return core_->conn->RemoteAddr(); }
  // Each setter locks the mutex itself, so it cannot be held across both.
  Status SetDeadline(net::Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  // The wake makes a Read that is already waiting take up the new deadline.
  Status SetReadDeadline(net::Deadline t) override {
    std::lock_guard l(core_->changed.Mutex());
    st_->readDeadline = t;
    core_->changed.WakeAll();
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    std::lock_guard l(core_->changed.Mutex());
    st_->writeDeadline = t;
    core_->changed.WakeAll();
    return {};
  }
  task::Executor GetExecutor() const override { return core_->conn->GetExecutor(); }

 private:
  // With the lock held.
  void endResponse() {
    if (st_->writeEnded) return;
    st_->writeEnded = true;
    // A deferred body has to be asked again before readBody can report its end.
    if (!st_->closed && !core_->closed) nghttp2_session_resume_data(core_->session, st_->id);
    core_->changed.WakeAll();
  }

  std::shared_ptr<H2ConnServer::Core> core_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

// The session is fully set up before the loops are spawned, so no lock is needed here, and
// SETTINGS is already queued when writeLoop first runs.
std::shared_ptr<H2ConnServer> H2ConnServer::Start(net::ConnPtr conn,
                                                  std::vector<std::pair<std::string, std::string>> responseHeaders) {
  auto core = std::make_shared<Core>(std::move(conn));
  core->responseHeaders = std::move(responseHeaders);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_option_new(&opt);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Core::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Core::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Core::onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Core::onFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Core::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Core::onStreamClose);
  // The window opens as the stream's reader takes the bytes, so a reader that stops holds the
  // writer back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&core->session, cbs, core.get(), opt);
  // The session has its own copy of the callbacks and options, so both can be freed now.
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  auto ex = core->conn->GetExecutor();
  task::Spawn(ex, Core::readLoop(core), "h2 server read");
  task::Spawn(ex, Core::writeLoop(core), "h2 server write");
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<H2ConnServer>(new H2ConnServer(std::move(core)));
}

H2ConnServer::~H2ConnServer() = default;

// Requests already queued are handed out even after the session has ended, because the queue is
// checked before closed.
Task<Result<net::ConnPtr>> H2ConnServer::Accept() {
  auto core = core_;
  std::unique_lock lk(core->changed.Mutex());
  for (;;) {
    if (!core->accepted.empty()) {
      auto st = std::move(core->accepted.front());
      core->accepted.pop_front();
      co_return net::ConnPtr(std::make_shared<StreamConn>(core, std::move(st)));
    }
    if (core->closed) co_return Fail(errors::ErrClosed);
    if (auto w = co_await core->wait(lk, {}); !w) co_return Fail(w.error());
  }
}

std::vector<H2ConnServer::Headers> H2ConnServer::Requests() const {
  std::lock_guard l(core_->changed.Mutex());
  return core_->requests;
}

// Does nothing if the session has already ended.
void H2ConnServer::Close() {
  std::lock_guard l(core_->changed.Mutex());
  if (!core_->closed) core_->fail();
}

}  // namespace testing_support
