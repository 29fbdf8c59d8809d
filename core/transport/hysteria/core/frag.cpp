/*
 * Cuts an oversized UDP message into pieces for sending and rebuilds such a message on receipt.
 * Each fragment repeats the session, address and message id, so the defragger can collect the
 * pieces by fragment id in whatever order they arrive. Its slot table and counter hold one
 * unfinished message between calls.
 */
#include "core/transport/hysteria/core/frag.hpp"

#include <algorithm>

#include "core/common/format/format.hpp"

namespace core::transport::hysteria::core {

using common::format::Errorf;

Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return std::vector<udpMessage>{m};
  // The header must be strictly smaller than the limit: otherwise the subtraction below would wrap
  // around or give a room of zero, which is then divided by.
  if (maxSize <= m.HeaderSize()) {
    return Fail(
        Errorf("udp message header of %d bytes leaves no room in a datagram of %d bytes", m.HeaderSize(), maxSize));
  }
  const size_t room = maxSize - m.HeaderSize();
  // Rounds up: 3000 bytes with room for 1177 give (3000 + 1176) / 1177 = 3 fragments.
  const size_t count = (m.Data.size() + room - 1) / room;
  if (count > 255) return Fail(Errorf("udp payload of %d bytes needs more than 255 fragments", m.Data.size()));
  std::vector<udpMessage> out;
  out.reserve(count);
  for (size_t i = 0, off = 0; i < count; ++i) {
    const size_t n = std::min(room, m.Data.size() - off);
    udpMessage f{m.SessionID, m.Host, m.Port, m.MsgID, static_cast<uint8_t>(i), static_cast<uint8_t>(count), {}};
    f.Data.assign(m.Data.begin() + static_cast<ptrdiff_t>(off), m.Data.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<udpMessage> defragger::Feed(udpMessage m) {
  if (m.FragCount < 2) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const size_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const size_t id = m.FragID;
  frags_[id] = std::move(m);
  // Repeats were turned away above, so the counter equals the number of filled slots, and every
  // dereference below finds a fragment.
  if (++count_ < frags_.size()) return std::nullopt;
  udpMessage whole = std::move(*frags_.front());
  for (size_t i = 1; i < frags_.size(); ++i)
    whole.Data.insert(whole.Data.end(), frags_[i]->Data.begin(), frags_[i]->Data.end());
  whole.FragID = 0;
  whole.FragCount = 1;
  frags_.clear();
  count_ = 0;
  return whole;
}

}  // namespace core::transport::hysteria::core
