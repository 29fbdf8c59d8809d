#include "core/common/pool/pool.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace core::common::pool {

const errors::Error ErrIncorrectBufferSize = errors::Error::Sentinel("allocator Put() incorrect buffer size");

namespace {

// How many free buffers one class keeps: about 4 MiB of them, between 64 and 4096 buffers.
constexpr size_t kKeepBytes = size_t{4} << 20;
constexpr size_t keepFor(size_t size) { return std::clamp<size_t>(kKeepBytes / size, 64, 4096); }
// What one class keeps through a Trim: about 256 KiB, between 4 and 256 buffers.
constexpr size_t kReserveBytes = size_t{256} << 10;
constexpr size_t reserveFor(size_t size) { return std::clamp<size_t>(kReserveBytes / size, 4, 256); }

// The class of a capacity that is a size class, or -1.
int classOfCapacity(size_t cap) {
  if (cap == 0 || cap > static_cast<size_t>(kMaxSize) || !std::has_single_bit(cap)) return -1;
  return std::countr_zero(cap);
}

}  // namespace

// The buffers a thread freed and keeps for its own next Gets from the process-wide allocator.
// A connection takes and gives back several buffers while it lives (each read of its relay, its
// handshake, its buffered reader); from the shared classes each is a lock, and the cache lines of
// the lock and the list handed from core to core, since the io threads all serve connections at
// once. Kept small (a few buffers of a class, 64 KiB in all) so that a thread's share stays a
// fraction of what the shared classes keep; given back to them when the thread ends.
struct threadCache {
  static constexpr size_t kPerClass = 4;
  static constexpr size_t kBytes = 65536;
  std::array<std::array<uint8_t*, kPerClass>, kClasses> free;
  std::array<uint8_t, kClasses> count;
  size_t bytes;
  bool closed;  // the thread is ending: whatever it frees from now on goes to the classes

  uint8_t* take(int cls) {
    if (count[cls] == 0) return nullptr;
    bytes -= size_t{1} << cls;
    return free[cls][--count[cls]];
  }
  bool keep(int cls, uint8_t* data);
  void flush() {
    closed = true;
    for (int cls = 0; cls < kClasses; ++cls) {
      while (uint8_t* p = take(cls)) DefaultAllocator().giveShared(cls, p);
    }
  }
};

namespace {
// Trivially destructible, so that it can be used until the very end of its thread (a static
// object torn down after the thread's own may still free a buffer); tFlush hands its buffers
// back as the thread ends.
thread_local threadCache tCache{};
struct cacheFlush {
  ~cacheFlush() { tCache.flush(); }
};
thread_local cacheFlush tFlush;
}  // namespace

bool threadCache::keep(int cls, uint8_t* data) {
  const size_t cap = size_t{1} << cls;
  if (closed || count[cls] == kPerClass || bytes + cap > kBytes) return false;
  (void)&tFlush;  // the thread now holds buffers to give back when it ends
  free[cls][count[cls]++] = data;
  bytes += cap;
  return true;
}

// ---- Buffer ----

Buffer::Buffer(size_t capacity) : data_(capacity ? new uint8_t[capacity] : nullptr), len_(capacity), cap_(capacity) {}

Buffer::Buffer(Buffer&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_), owner_(o.owner_) {
  o.data_ = nullptr;
  o.len_ = o.cap_ = 0;
  o.owner_ = nullptr;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    len_ = o.len_;
    cap_ = o.cap_;
    owner_ = o.owner_;
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
    o.owner_ = nullptr;
  }
  return *this;
}

Buffer::~Buffer() { release(); }

void Buffer::release() {
  if (!data_) return;
  if (owner_) {
    owner_->give(data_, cap_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  len_ = cap_ = 0;
  owner_ = nullptr;
}

bool Buffer::Resize(size_t n) {
  if (n > cap_) return false;
  len_ = n;
  return true;
}

// ---- Allocator ----

Allocator::Allocator() {
  for (int i = 0; i < kClasses; ++i) buffers_[i].keep = keepFor(size_t{1} << i);
}

Allocator::~Allocator() {
  for (auto& c : buffers_) {
    for (uint8_t* p : c.free) delete[] p;
  }
}

Buffer Allocator::Get(int64_t size) {
  if (size <= 0 || size > kMaxSize) return {};
  auto n = static_cast<uint64_t>(size);
  int b = std::bit_width(n) - 1;  // the highest set bit
  int cls = (n == (uint64_t{1} << b)) ? b : b + 1;
  size_t cap = size_t{1} << cls;
  uint8_t* data = threadCached_ ? tCache.take(cls) : nullptr;
  if (!data) {
    Class& c = buffers_[cls];
    std::lock_guard l(c.mu);
    if (!c.free.empty()) {
      data = c.free.back();
      c.free.pop_back();
    }
  }
  if (!data) data = new uint8_t[cap];
  return Buffer(data, static_cast<size_t>(size), cap, this);
}

Status Allocator::Put(Buffer buf) {
  if (classOfCapacity(buf.cap_) < 0) return errors::Fail(ErrIncorrectBufferSize);  // buf is freed here
  give(buf.data_, buf.cap_);
  buf.data_ = nullptr;
  buf.owner_ = nullptr;
  return {};
}

void Allocator::Trim() {
  for (int i = 0; i < kClasses; ++i) {
    std::vector<uint8_t*> drop;
    {
      Class& c = buffers_[i];
      std::lock_guard l(c.mu);
      const size_t reserve = reserveFor(size_t{1} << i);
      if (c.free.size() <= reserve) continue;
      drop.assign(c.free.begin() + static_cast<std::ptrdiff_t>(reserve), c.free.end());
      c.free.resize(reserve);
      c.free.shrink_to_fit();
    }
    for (uint8_t* p : drop) delete[] p;  // outside the class's lock
  }
}

void GiveBack() {
  DefaultAllocator().Trim();
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void Allocator::give(uint8_t* data, size_t cap) {
  const int cls = classOfCapacity(cap);
  if (cls < 0) {
    delete[] data;
    return;
  }
  if (threadCached_ && tCache.keep(cls, data)) return;
  giveShared(cls, data);
}

void Allocator::giveShared(int cls, uint8_t* data) {
  {
    Class& c = buffers_[cls];
    std::lock_guard l(c.mu);
    if (c.free.size() < c.keep) {
      c.free.push_back(data);
      return;
    }
  }
  delete[] data;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<Allocator>(); }

Allocator& DefaultAllocator() {
  // Never destroyed: buffers may still be in flight while static objects are torn down.
  static Allocator* a = [] {
    auto* p = new Allocator();
    p->threadCached_ = true;
    return p;
  }();
  return *a;
}

// ---- ByteBuffer and its pool ----

void ByteBuffer::Write(std::span<const uint8_t> p) {
  buf_.insert(buf_.end(), p.begin(), p.end());
  lastRead_ = false;
}

size_t ByteBuffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  lastRead_ = false;
  return n;
}

std::optional<uint8_t> ByteBuffer::ReadByte() {
  if (Len() == 0) {
    lastRead_ = false;
    return std::nullopt;
  }
  lastRead_ = true;
  return buf_[off_++];
}

bool ByteBuffer::UnreadByte() {
  if (!lastRead_) return false;
  lastRead_ = false;
  --off_;
  return true;
}

void ByteBuffer::Reset() {
  buf_.clear();
  off_ = 0;
  lastRead_ = false;
}

namespace {

// Growable buffers waiting for reuse. A buffer grown beyond 1 MiB is freed rather than kept.
constexpr size_t kKeepByteBuffers = 256;
constexpr size_t kMaxKeptCapacity = size_t{1} << 20;

struct ByteBufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<ByteBuffer>> free;
};

ByteBufferPool& bufferPool() {
  static ByteBufferPool* p = new ByteBufferPool();
  return *p;
}

}  // namespace

void ByteBufferReturn::operator()(ByteBuffer* b) const {
  std::unique_ptr<ByteBuffer> own(b);
  if (!own || own->Capacity() > kMaxKeptCapacity) return;
  own->Reset();
  auto& p = bufferPool();
  std::lock_guard l(p.mu);
  if (p.free.size() < kKeepByteBuffers) p.free.push_back(std::move(own));
}

PooledByteBuffer GetBuffer() {
  auto& p = bufferPool();
  {
    std::lock_guard l(p.mu);
    if (!p.free.empty()) {
      PooledByteBuffer b(p.free.back().release());
      p.free.pop_back();
      return b;
    }
  }
  return PooledByteBuffer(new ByteBuffer());
}

void PutBuffer(PooledByteBuffer b) { b.reset(); }

void BulkReadAhead::Move(Buffer& buf, size_t& r, size_t& w, size_t n) const {
  Buffer b = n == pooled_ ? Get(static_cast<int64_t>(n)) : Buffer(n);
  std::memcpy(b.data(), buf.data() + r, w - r);
  w -= r;
  r = 0;
  buf = std::move(b);
}

void BulkReadAhead::Fit(Buffer& buf, size_t& r, size_t& w, size_t need) const {
  const bool bulk = buf.size() > pooled_;
  if (!bulk && filled_) {
    Move(buf, r, w, std::max(need, pooled_ * kFactor));
  } else if (bulk && !filled_ && w - r < pooled_ && need <= pooled_) {
    Move(buf, r, w, pooled_);
  }
}

}  // namespace core::common::pool
