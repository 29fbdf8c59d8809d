// Builds TLS ClientHello messages and records for the sniffer tests, field by field, so that a
// test can break exactly one length.
//
//   ClientHello h;  h.extensions.push_back(ServerName({{0, "example.com"}}));
//   auto record = h.Record();      // one handshake record holding the message
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::component::sniffer::testhello {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void append(Bytes& b, std::string_view more) { b.insert(b.end(), more.begin(), more.end()); }

struct Extension {
  uint16_t type;
  Bytes data;
};

// A server-name extension holding the entries (name type, name) in order.
inline Extension ServerName(const std::vector<std::pair<uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    put16(list, name.size());
    append(list, name);
  }
  Bytes data;
  put16(data, list.size());
  append(data, list);
  return {0, data};
}

struct ClientHello {
  Bytes sessionID = Bytes(32, 0xAB);
  Bytes suites = {0x13, 0x01, 0x13, 0x02, 0xC0, 0x2F};
  Bytes compression = {0x00};
  std::vector<Extension> extensions = {{0x002B, {0x02, 0x03, 0x04}}};
  // When set: the raw bytes after the compression methods, in place of the extension block
  // built from `extensions` (its length included).
  std::optional<Bytes> rawTail;

  // The handshake message: type 1, 3-byte length, version, random, then the fields.
  Bytes Message() const {
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x5A);
    body.push_back(static_cast<uint8_t>(sessionID.size()));
    append(body, sessionID);
    put16(body, suites.size());
    append(body, suites);
    body.push_back(static_cast<uint8_t>(compression.size()));
    append(body, compression);
    if (rawTail) {
      append(body, *rawTail);
    } else {
      Bytes exts;
      for (const auto& e : extensions) {
        put16(exts, e.type);
        put16(exts, e.data.size());
        append(exts, e.data);
      }
      put16(body, exts.size());
      append(body, exts);
    }
    Bytes msg = {0x01, static_cast<uint8_t>(body.size() >> 16)};
    put16(msg, body.size());
    append(msg, body);
    return msg;
  }
  Bytes Record() const { return RecordOf(Message()); }

  // A handshake record around any message.
  static Bytes RecordOf(const Bytes& message) {
    Bytes r = {22, 3, 1};
    put16(r, message.size());
    append(r, message);
    return r;
  }
};

// A ClientHello that names host in its first server-name entry.
inline Bytes HelloFor(const std::string& host) {
  ClientHello h;
  h.extensions.push_back(ServerName({{0, host}}));
  return h.Record();
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace core::component::sniffer::testhello
