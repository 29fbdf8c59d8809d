/*
 * Allocates payload buffers with free room in front and writes them, using a plain Write for
 * connections that are not an ExtendedWriter.
 */
#include "core/common/net/extended.hpp"

namespace core::common::net {

HeadroomBuffer HeadroomBuffer::Make(size_t headroom, size_t size) {
  HeadroomBuffer b;
  const size_t total = headroom + size;
  if (total > 0 && total <= static_cast<size_t>(pool::kMaxSize)) {
    b.storage_ = pool::Get(static_cast<int64_t>(total));
  } else {
    // A total of 0 also lands here and never reaches pool::Get.
    b.storage_ = pool::Buffer(total);
    b.storage_.Resize(total);
  }
  b.front_ = headroom;
  return b;
}

std::span<uint8_t> HeadroomBuffer::Prepend(size_t n) {
  if (n > front_) return {};
  // With 16 bytes free, Prepend(5) moves front_ to 11 and returns bytes 11 to 15, so the header
  // added last is sent first.
  front_ -= n;
  return storage_.Bytes().subspan(front_, n);
}

HeadroomBuffer MakeBufferFor(const Conn& c, size_t size) {
  const auto* w = dynamic_cast<const ExtendedWriter*>(&c);
  return HeadroomBuffer::Make(w ? w->FrontHeadroom() : 0, size);
}

Task<Result<size_t>> WriteBufferTo(ConnPtr c, HeadroomBuffer b) {
  if (auto* w = dynamic_cast<ExtendedWriter*>(c.get())) co_return co_await w->WriteBuffer(std::move(b));
  const size_t n = b.Size();
  auto r = co_await c->Write(b.Bytes());
  if (!r) co_return Fail(r.error());
  co_return n;
}

}  // namespace core::common::net
