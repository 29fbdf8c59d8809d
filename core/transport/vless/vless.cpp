/*
 * Carries a stream in VLESS: the first Write sends the request header together with its data, and
 * the first Read strips the response header. For the Vision flow, StreamConn also sets up framing
 * inside the outer TLS connection: writeFrame wraps what is sent, readFramed unwraps what arrives,
 * and both feed one filter_ that learns what the inner traffic is. Framing ends with a command in
 * a frame, after which that direction goes on through TLS or straight over the raw stream. in_
 * holds bytes read ahead, which must be used up before the reader changes.
 */
#include "core/transport/vless/vless.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/common/format/format.hpp"
#include "core/common/utils/uuid.hpp"
#include "core/log/log.hpp"

namespace core::transport::vless {

namespace {

constexpr uint8_t applicationDataPrefix[] = {0x17, 0x03, 0x03};
constexpr uint16_t tls13 = 0x0304;
// Without Vision only the response header and what arrived with it pass through the buffer.
constexpr size_t plainReadBuffer = 4096;

void appendVarint(std::vector<uint8_t>& out, size_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

bool startsWithApplicationData(std::span<const uint8_t> b) {
  return b.size() > 6 && std::equal(std::begin(applicationDataPrefix), std::end(applicationDataPrefix), b.begin());
}

// The last start of an inner application-data record in b after its first byte; 0 for none.
size_t lastRecordStart(std::span<const uint8_t> b) {
  // The start at size - 3 keeps the three-byte comparison inside b. Index 0 is left out because
  // cutting there would make an empty piece.
  for (size_t i = b.size() >= 3 ? b.size() - 3 : 0; i > 0; --i) {
    if (b[i] == 0x17 && b[i + 1] == 0x03 && b[i + 2] == 0x03) return i;
  }
  return 0;
}

}  // namespace

// Each field is a tag, a length and its bytes. Empty fields are skipped, so empty addons encode to
// nothing.
std::vector<uint8_t> encodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  if (!a.Flow.empty()) {
    out.push_back(0x0a);
    appendVarint(out, a.Flow.size());
    out.insert(out.end(), a.Flow.begin(), a.Flow.end());
  }
  if (!a.Seed.empty()) {
    out.push_back(0x12);
    appendVarint(out, a.Seed.size());
    out.insert(out.end(), a.Seed.begin(), a.Seed.end());
  }
  return out;
}

Conn::Conn(net::ConnPtr c, UserID id, DstAddr dst, std::optional<Addons> addons)
    : conn_(c),
      reader_(c),
      writer_(c),
      id_(id),
      dst_(std::move(dst)),
      addons_(std::move(addons)),
      in_(common::pool::Get(plainReadBuffer)) {}

// Must run before any traffic, and raw must be the stream beneath tlsConn, because a direct switch
// continues on raw where the TLS layer stopped.
void Conn::setupVision(component::tls::TlsConnPtr tlsConn, RecordConnPtr raw) {
  vision_ = true;
  reader_ = tlsConn;
  writer_ = tlsConn;
  outer_ = tlsConn;
  tlsConn_ = std::move(tlsConn);
  raw_ = raw;
  conn_ = std::move(raw);
  readProcess_ = true;
  writeFilterApplicationData_ = true;
  // Frames are read through this buffer, one outer record at a time.
  in_ = common::pool::Get(visionBufferSize);
}

bool Conn::NeedHandshake() const {
  std::lock_guard l(handshakeMutex_);
  return needHandshake_;
}

// With Vision this is the TLS connection until the request has been sent, then the record stream,
// since sendRequest drops tlsConn_.
net::ConnPtr Conn::Upstream() const { return tlsConn_ ? net::ConnPtr(tlsConn_) : conn_; }

std::vector<uint8_t> Conn::requestHeader() const {
  std::vector<uint8_t> addons;
  if (addons_) addons = encodeAddons(*addons_);
  std::vector<uint8_t> b;
  b.reserve(1 + 16 + 1 + addons.size() + 4 + dst_.Addr.size());
  b.push_back(Version);
  b.insert(b.end(), id_.begin(), id_.end());
  // The addons length has a single byte, so the encoded addons must stay within 255 bytes.
  b.push_back(static_cast<uint8_t>(addons.size()));
  b.insert(b.end(), addons.begin(), addons.end());
  // A mux request ends at the command and carries no port or address.
  if (dst_.Mux) {
    b.push_back(CommandMux);
    return b;
  }
  b.push_back(dst_.UDP ? CommandUDP : CommandTCP);
  b.push_back(static_cast<uint8_t>(dst_.Port >> 8));
  b.push_back(static_cast<uint8_t>(dst_.Port));
  b.push_back(dst_.AddrType);
  b.insert(b.end(), dst_.Addr.begin(), dst_.Addr.end());
  return b;
}

// Ends framing for both directions, so a write that finds no inner TLS also makes later reads
// plain.
void Conn::stopVision() {
  readProcess_ = false;
  writeFilterApplicationData_ = false;
  filter_.Stop();
}

Task<Result<size_t>> Conn::sendRequest(std::span<const uint8_t> data) {
  std::vector<uint8_t> buf = requestHeader();
  std::span<const uint8_t> rest;
  if (vision_ && !dst_.UDP) {
    if (data.empty()) {
      // With nothing to send, a padding frame still goes out, because the id belongs in the first
      // frame and writeFrame never adds it.
      WriteWithPadding(buf, {}, CommandPaddingContinue, &id_);
    } else {
      // The request, the id and a frame header share the standard buffer with the first data.
      const size_t room = visionMaxData - buf.size() - 21;
      auto first = data.first(std::min(data.size(), room));
      filter_.FilterTLS(first);
      if (filter_.IsTLS()) {
        WriteWithPadding(buf, first, CommandPaddingContinue, &id_);
        rest = data.subspan(first.size());
      } else {
        // All of data goes here, not just first: without framing there is no size limit, and rest
        // stays empty.
        buf.insert(buf.end(), data.begin(), data.end());
        stopVision();
      }
    }
  } else {
    buf.insert(buf.end(), data.begin(), data.end());
  }
  auto w = co_await writer_->Write(buf);
  // A failure is kept in err_, so later writes fail with it instead of sending data without a
  // request before it.
  if (!w) err_ = w.error();
  if (!err_ && tlsConn_) {
    // A finished write means the outer handshake is done, so its version is known. The check comes
    // before rest is sent.
    if (tlsConn_->State().Version != tls13) err_ = Error("XTLS Vision based on TLS 1.3 outer connection");
    tlsConn_.reset();
  }
  if (err_) co_return Fail(*err_);
  if (!rest.empty()) {
    if (auto st = co_await writeFramed(rest); !st) co_return Fail(st.error());
  }
  // The count covers the caller's bytes only, not the header or padding.
  co_return data.size();
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  bool send = false;
  {
    std::lock_guard l(handshakeMutex_);
    if (needHandshake_) {
      // Clearing the flag under the lock gives the request to exactly one write, and the lock is
      // released before anything is awaited. An empty Write is enough to send the request.
      needHandshake_ = false;
      send = true;
    }
  }
  if (send) co_return co_await sendRequest(buf);
  if (err_) co_return Fail(*err_);
  if (vision_ && writeFilterApplicationData_) {
    if (auto st = co_await writeFramed(buf); !st) co_return Fail(st.error());
    co_return buf.size();
  }
  co_return co_await writer_->Write(buf);
}

Task<Status> Conn::writeFramed(std::span<const uint8_t> data) {
  // Data longer than one frame goes in several, each cut where an inner record starts when
  // one does, so that the frame that switches the stream ends at a record boundary.
  while (!data.empty() && writeFilterApplicationData_) {
    size_t take = std::min(data.size(), visionMaxData);
    if (take < data.size()) {
      // If 40,000 bytes have their last record start within the limit at 30,000, the frames carry
      // 30,000 and 10,000 bytes. With no start found, the full 31,744 are taken.
      if (size_t at = lastRecordStart(data.first(take)); at > 0) take = at;
    }
    if (auto st = co_await writeFrame(data.first(take)); !st) co_return st;
    data = data.subspan(take);
  }
  if (data.empty()) co_return Status{};
  // The last frame ended the framing, so what is left goes unframed through the writer that
  // writeFrame chose, TLS or raw.
  auto w = co_await writer_->Write(data);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

// Picks the command for one piece. Continue keeps framing, End returns to plain TLS, and Direct
// leaves the outer TLS. The filter sees the piece first, so the choice already takes it into
// account.
Task<Status> Conn::writeFrame(std::span<const uint8_t> piece) {
  filter_.FilterTLS(piece);
  uint8_t command = CommandPaddingContinue;
  if (!filter_.IsTLS()) {
    command = CommandPaddingEnd;
    stopVision();
  } else if (startsWithApplicationData(piece) || filter_.PacketsToFilter() <= 0) {
    command = CommandPaddingEnd;
    if (filter_.EnableXTLS()) {
      command = CommandPaddingDirect;
      writeDirect_ = true;
    }
    writeFilterApplicationData_ = false;
  }
  frame_.clear();
  WriteWithPadding(frame_, piece, command, nullptr);
  auto w = co_await writer_->Write(frame_);
  if (!w) co_return Fail(w.error());
  // The switch waits until the frame is written, because the frame announcing it must itself go
  // through TLS. Only the bytes after it are raw.
  if (writeDirect_ && writer_ != raw_) {
    writer_ = raw_;
    log::Debugln("XTLS Vision direct write start");
  }
  co_return Status{};
}

Task<Result<size_t>> Conn::readSome(std::span<uint8_t> buf) {
  // Bytes read ahead come before the reader's, or the stream would be out of order.
  if (inPos_ < inEnd_) {
    const size_t n = std::min(buf.size(), inEnd_ - inPos_);
    std::memcpy(buf.data(), in_.data() + inPos_, n);
    inPos_ += n;
    co_return n;
  }
  co_return co_await reader_->Read(buf);
}

Task<Status> Conn::readFull(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    if (inPos_ == inEnd_) {
      // The buffer is refilled only when it is empty, so the whole of it is free for the next
      // read.
      inPos_ = inEnd_ = 0;
      auto n = co_await reader_->Read(in_.Bytes());
      if (!n) co_return Fail(n.error());
      inEnd_ = *n;
    }
    const size_t n = std::min(buf.size(), inEnd_ - inPos_);
    std::memcpy(buf.data(), in_.data() + inPos_, n);
    inPos_ += n;
    buf = buf.subspan(n);
  }
  co_return Status{};
}

// n is counted down in the caller's variable, so a skip that fails halfway resumes with what is
// left. Skipping 1,300 bytes takes at least three rounds: 512, 512 and 276.
Task<Status> Conn::discard(size_t& n) {
  std::array<uint8_t, 512> sink;
  while (n > 0) {
    auto r = co_await readSome(std::span(sink).first(std::min(n, sink.size())));
    if (!r) co_return Fail(r.error());
    n -= *r;
  }
  co_return Status{};
}

// Each part is taken once: a read that a deadline ends starts again after what it already had.
Task<Status> Conn::readResponse() {
  if (!respVersion_) {
    uint8_t b = 0;
    if (auto st = co_await readFull(std::span(&b, 1)); !st) co_return st;
    if (b != Version) co_return Fail("unexpected response version");
    respVersion_ = true;
  }
  if (!respAddons_) {
    uint8_t b = 0;
    if (auto st = co_await readFull(std::span(&b, 1)); !st) co_return st;
    respAddons_ = b;
  }
  // respAddons_ doubles as the counter of addon bytes still to skip.
  co_return co_await discard(*respAddons_);  // the server's addons are not used
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (!received_) {
    // The failure is the reader's alone: err_ belongs to the writing task.
    if (auto st = co_await readResponse(); !st) co_return Fail(st.error());
    // Set only once the whole header is through, so a failed attempt is taken up again by the next
    // Read.
    received_ = true;
  }
  if (buf.empty()) co_return size_t{0};
  if (vision_ && readProcess_) co_return co_await readFramed(buf);
  co_return co_await readSome(buf);
}

// Works through a frame in order: content, padding, then its command. The command is acted on only
// when both counts are zero, so the state between calls is those counts and readLastCommand_.
Task<Result<size_t>> Conn::readFramed(std::span<uint8_t> buf) {
  for (;;) {
    if (readRemainingContent_ > 0) {
      if (inPos_ == inEnd_) {
        inPos_ = inEnd_ = 0;
        auto n = co_await reader_->Read(in_.Bytes());
        if (!n) co_return Fail(n.error());
        inEnd_ = *n;
      }
      // The count left in the frame keeps the copy out of the padding. A frame may be larger than
      // in_ or buf, so its content can take several calls.
      const size_t n = std::min({buf.size(), readRemainingContent_, inEnd_ - inPos_});
      std::memcpy(buf.data(), in_.data() + inPos_, n);
      inPos_ += n;
      readRemainingContent_ -= n;
      // The server's packets pass through the filter here, and this is how the writing side learns
      // from the ServerHello whether it may go direct.
      filter_.FilterTLS(buf.first(n));
      co_return n;
    }
    if (readRemainingPadding_ > 0) {
      if (auto st = co_await discard(readRemainingPadding_); !st) co_return Fail(st.error());
      readRemainingPadding_ = 0;
    }
    switch (readLastCommand_) {
      case CommandPaddingContinue: {
        std::array<uint8_t, 21> head;
        // Only the first frame starts with the 16-byte id; later ones have just the five header
        // bytes.
        const size_t size = readFilterUUID_ ? 21 : 5;
        if (auto st = co_await readFull(std::span(head).first(size)); !st) co_return Fail(st.error());
        const uint8_t* h = head.data();
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (!std::equal(id_.begin(), id_.end(), h)) {
            common::uuid::UUID got;
            std::copy(h, h + 16, got.bytes.begin());
            auto e = Errorf("XTLS Vision server responded unknown UUID: %s", got.String());
            log::Errorln("%s", e.Message());
            co_return Fail(e);
          }
          h += 16;
        }
        // The bytes 00 02 05 01 7F mean continue, 517 bytes of content and 383 of padding.
        readLastCommand_ = h[0];
        readRemainingContent_ = (size_t{h[1]} << 8) | h[2];
        readRemainingPadding_ = (size_t{h[3]} << 8) | h[4];
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", int(readLastCommand_),
                     readRemainingContent_, readRemainingPadding_);
        continue;
      }
      case CommandPaddingEnd:
        readProcess_ = false;
        // Bytes already in in_ after the last frame are plain stream data, and readSome returns
        // them first.
        co_return co_await readSome(buf);
      case CommandPaddingDirect: {
        // Decrypted bytes the outer layer still holds come first; the raw bytes that arrived
        // after the server's switch wait in the record stream beneath.
        size_t moved = 0;
        if (inPos_ < inEnd_) {
          moved = std::min(buf.size(), inEnd_ - inPos_);
          std::memcpy(buf.data(), in_.data() + inPos_, moved);
          inPos_ += moved;
          // buf was too small for the waiting bytes. The command stays Direct with both counts at
          // zero, so the next call comes back here for more.
          if (inPos_ < inEnd_) co_return moved;
        }
        // in_ is empty by now, so the reader can change without losing or reordering bytes. From
        // here the record stream hands over its own waiting bytes, then the socket's.
        raw_->Direct();
        reader_ = raw_;
        readProcess_ = false;
        log::Debugln("XTLS Vision direct read start");
        // Returning what was moved avoids waiting on the socket while the caller already has data.
        if (moved > 0) co_return moved;
        co_return co_await reader_->Read(buf);
      }
      // The frame's content was delivered before this point. The command stays set, so further
      // framed reads fail the same way.
      default: {
        auto e = Errorf("XTLS Vision read unknown command: %d", int(readLastCommand_));
        log::Debugln("%s", e.Message());
        co_return Fail(e);
      }
    }
  }
}

Result<net::ConnPtr> Client::StreamConn(net::ConnPtr c, const DstAddr& dst) const {
  auto conn = std::make_shared<Conn>(c, id_, dst, std::nullopt);
  // The connection was made without addons, so a UDP request never announces the flow. A flow name
  // not matched below also gives a plain connection.
  if (dst.UDP || !addons_) return net::ConnPtr(conn);
  const std::string& flow = addons_->Flow;
  if (flow == XRO || flow == XRD || flow == XRS) {
    return Fail(Errorf("failed to use %s, maybe \"security\" is not \"xtls\"", flow));
  }
  if (flow == XRV) {
    auto tlsConn = std::dynamic_pointer_cast<component::tls::TlsConn>(c);
    if (!tlsConn) return Fail(Errorf("failed to use %s, maybe \"security\" is not \"tls\" or \"utls\"", flow));
    // Without a record stream beneath, the TLS layer could read past its last record and take raw
    // bytes that belong to the direct stream.
    auto raw = std::dynamic_pointer_cast<RecordConn>(tlsConn->Underlying());
    if (!raw) return Fail(Errorf("%s needs its TLS layer over a record stream", flow));
    // The addons are attached only after both layers are found, so the flow is announced only when
    // Vision is set up.
    conn->addons_ = addons_;
    conn->setupVision(std::move(tlsConn), std::move(raw));
  }
  return net::ConnPtr(conn);
}

ClientPtr NewClient(std::string_view uuid, std::optional<Addons> addons, bool xtlsShow) {
  return std::make_shared<Client>(common::utils::UUIDMap(uuid).bytes, std::move(addons), xtlsShow);
}

}  // namespace core::transport::vless
