// Recording and replaying the random bytes that TLS draws in a library context of its own, so
// that one ClientHello can be built twice with the same client random and key share and differ
// only in what the caller changed (its session ID). The recorded bytes are fresh CSPRNG output;
// the first build is thrown away unsent, so nothing random goes on the wire twice.
//
//   SSL_CTX* ctx = SSL_CTX_new_ex(ReplayLibrary(), nullptr, TLS_client_method());
//   RandRecording rec;                // draws of ReplayLibrary() on this thread are logged ...
//   build(); auto log = rec.Finish();
//   RandReplay rep(log);              // ... and served again, in order
//   build(); bool exact = rep.Finish();
//
// Only sessions made in ReplayLibrary() are affected: its generator is a small provider of this
// file that, outside a window, hands out bytes of the process's own generator. The process's
// default library context and its random method stay as they are, so every other TLS user draws
// fresh bytes at all times. Both windows are per thread and must not span a suspension point.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/types.h>

#include "core/common/errors/errors.hpp"

namespace core::component::tls {

// The library context for hellos that are built twice: the default provider for everything but
// the generator. Made on first use and kept for the process; null when OpenSSL refused to set it
// up.
OSSL_LIB_CTX* ReplayLibrary();

class RandRecording {
 public:
  RandRecording();
  ~RandRecording();
  RandRecording(const RandRecording&) = delete;
  RandRecording& operator=(const RandRecording&) = delete;
  // Ends the window; the bytes drawn in it, or an error when no window could be opened.
  Result<std::vector<uint8_t>> Finish();

 private:
  bool open_ = false;
};

class RandReplay {
 public:
  explicit RandReplay(std::vector<uint8_t> log);
  ~RandReplay();
  RandReplay(const RandReplay&) = delete;
  RandReplay& operator=(const RandReplay&) = delete;
  // Ends the window; true when exactly the recorded bytes were drawn, in one run.
  bool Finish();

 private:
  bool open_ = false;
};

}  // namespace core::component::tls
