// Byte buffers for the relay path, kept in pools by power-of-two size classes (1 to 65536
// bytes) so that a buffer released by one connection is reused by the next instead of being
// allocated anew; and a pool of growable byte buffers for building messages.
//
//   pool::Buffer buf = pool::Get(20480);      // length 20480, capacity 32768
//   auto n = co_await conn->Read(buf.Bytes());
//   ...                                       // back to its pool when buf goes out of scope
//
//   auto msg = pool::GetBuffer();             // empty; back to its pool when msg goes
//   msg->WriteString("hello");
//
// Get and Put take no lock of the caller's and allocate nothing when the class holds a free
// buffer. Each class keeps a bounded number of free buffers and frees the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::common::pool {

inline constexpr int kClasses = 17;                    // 2^0 .. 2^16
inline constexpr int64_t kMaxSize = int64_t{1} << 16;  // 65536

// "allocator Put() incorrect buffer size": the buffer's capacity is no size class.
extern const errors::Error ErrIncorrectBufferSize;

class Allocator;

// A byte buffer with a length and a capacity. One handed out by an Allocator goes back to it
// when destroyed (or given to Put); one made with Buffer(capacity) is a plain heap block.
// Move-only; whoever holds it owns it.
class Buffer {
 public:
  Buffer() = default;  // no buffer
  // A plain, unpooled block of that capacity and length (its bytes are not initialised).
  explicit Buffer(size_t capacity);
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> Bytes() { return {data_, len_}; }
  std::span<const uint8_t> Bytes() const { return {data_, len_}; }
  // Changes the length within the capacity; false (and no change) beyond it.
  bool Resize(size_t n);

 private:
  friend class Allocator;
  Buffer(uint8_t* data, size_t len, size_t cap, Allocator* owner) : data_(data), len_(len), cap_(cap), owner_(owner) {}
  void release();

  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  Allocator* owner_ = nullptr;  // where the block goes back to; none for a plain block
};

// Seventeen pools, pool i holding free buffers of exactly 2^i bytes. Safe for any number of
// threads at once. An Allocator must outlive the buffers it hands out. The process-wide one
// also lets each thread keep a few buffers it freed (at most 64 KiB of them) for its own next
// Gets, which then touch nothing another thread does.
class Allocator {
 public:
  Allocator();
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A buffer of length size from the class of the next power of two, or no buffer for a size
  // of 0 or less or above 65536.
  Buffer Get(int64_t size);
  // Keeps a buffer whose capacity is a power of two from 1 to 65536 for reuse; any other
  // buffer fails with ErrIncorrectBufferSize and is freed.
  Status Put(Buffer buf);
  // Frees the free buffers of every class beyond a small reserve (about 256 KiB a class), for
  // when a burst that filled the classes has ended; the classes refill as they are used. What
  // threads keep for themselves stays with them.
  void Trim();

 private:
  friend class Buffer;
  friend struct threadCache;
  friend Allocator& DefaultAllocator();
  void give(uint8_t* data, size_t cap);
  // Into the class every thread shares (or freed, when it is full).
  void giveShared(int cls, uint8_t* data);

  struct Class {
    std::mutex mu;
    std::vector<uint8_t*> free;
    size_t keep = 0;  // at most this many free buffers stay
  };
  std::array<Class, kClasses> buffers_;
  bool threadCached_ = false;  // the process-wide allocator: threads keep some buffers
};

std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator behind Get and Put; lives as long as the process.
Allocator& DefaultAllocator();
inline Buffer Get(int64_t size) { return DefaultAllocator().Get(size); }
inline Status Put(Buffer buf) { return DefaultAllocator().Put(std::move(buf)); }

// Gives memory back after a burst of connections has ended: trims the process-wide allocator
// and hands the heap's free pages back to the system (malloc_trim, where the C library has it),
// so that resident memory falls back towards its idle figure. Any thread; takes milliseconds.
void GiveBack();

// The size policy of a read-ahead buffer (unread bytes at [r, w) of buf): while its reads keep
// filling its usual, pooled size it grows to kFactor times that (a bulk transfer then costs an
// eighth of the reads, and of the writes of whoever passes the bytes on), and once a read brings
// less than the pooled size it goes back to a pooled buffer.
class BulkReadAhead {
 public:
  static constexpr size_t kFactor = 8;
  explicit BulkReadAhead(size_t pooled) : pooled_(pooled) {}
  // Before reading until need bytes are buffered: gives buf the size it should have now.
  void Fit(Buffer& buf, size_t& r, size_t& w, size_t need) const;
  // After a read of got bytes, which left w bytes written into buf.
  void Read(const Buffer& buf, size_t got, size_t w) {
    filled_ = buf.size() > pooled_ ? got >= pooled_ : w == buf.size();
  }
  // Moves the unread bytes to the front of a new buffer of n bytes (a pooled one for the pooled
  // size).
  void Move(Buffer& buf, size_t& r, size_t& w, size_t n) const;

 private:
  size_t pooled_;
  bool filled_ = false;  // the last read filled the buffer (in bulk: brought the pooled size)
};

// A growable byte buffer: bytes are written at the end and read from a read position.
class ByteBuffer {
 public:
  void Write(std::span<const uint8_t> p);
  void WriteString(std::string_view s) { Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  void WriteByte(uint8_t b) { Write({&b, 1}); }
  // The unread bytes.
  std::span<const uint8_t> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  std::string String() const { return {reinterpret_cast<const char*>(buf_.data()) + off_, buf_.size() - off_}; }
  size_t Len() const { return buf_.size() - off_; }
  // Reads up to p.size() unread bytes; 0 when nothing is left.
  size_t Read(std::span<uint8_t> p);
  std::optional<uint8_t> ReadByte();
  // Puts back the byte of the last ReadByte; false when the last operation was not one.
  bool UnreadByte();
  // No content, read position at the start, no pending unread; the storage is kept.
  void Reset();
  size_t Capacity() const { return buf_.capacity(); }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool lastRead_ = false;
};

// Hands a ByteBuffer back to the pool instead of deleting it.
struct ByteBufferReturn {
  void operator()(ByteBuffer* b) const;
};
using PooledByteBuffer = std::unique_ptr<ByteBuffer, ByteBufferReturn>;

// An empty growable buffer from the pool (a new one when the pool is empty).
PooledByteBuffer GetBuffer();
// Empties the buffer and gives it to the pool (what dropping the handle does too).
void PutBuffer(PooledByteBuffer b);

}  // namespace core::common::pool
