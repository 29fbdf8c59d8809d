// Recording and replaying the random bytes OpenSSL draws on this thread, so that one
// ClientHello can be built twice with the same client random and key share and differ only in
// what the caller changed (its session ID). The recorded bytes are fresh CSPRNG output; the
// first build is thrown away unsent, so nothing random goes on the wire twice.
//
//   RandRecording rec;                // draws on this thread are logged ...
//   build(); auto log = rec.Finish();
//   RandReplay rep(log);              // ... and served again, in order
//   build(); bool exact = rep.Finish();
//
// Both windows are per thread and must not span a suspension point. The first window installs a
// process-wide random method that, outside a window, draws from OpenSSL's own generator.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::component::tls {

class RandRecording {
 public:
  RandRecording();
  ~RandRecording();
  RandRecording(const RandRecording&) = delete;
  RandRecording& operator=(const RandRecording&) = delete;
  // Ends the window; the bytes drawn in it, or an error when the hook could not be installed.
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
