#include "core/component/tls/rand_replay.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

// the random method is OpenSSL's hook for its generator, deprecated in 3.0 but supported.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace core::component::tls {

namespace {

enum class Mode { Record, Replay };

struct Window {
  Mode mode;
  std::vector<uint8_t> log;
  size_t pos = 0;
  bool overrun = false;  // a replay asked for more than was recorded
};

thread_local Window* window = nullptr;

// OpenSSL's per-thread public generator, bypassing the method (which is this file).
int drawFresh(unsigned char* buf, size_t n) {
  EVP_RAND_CTX* drbg = RAND_get0_public(nullptr);
  if (!drbg) return 0;
  while (n > 0) {
    const size_t chunk = std::min<size_t>(n, 4096);
    if (EVP_RAND_generate(drbg, buf, chunk, 0, 0, nullptr, 0) != 1) return 0;
    buf += chunk;
    n -= chunk;
  }
  return 1;
}

int methodBytes(unsigned char* buf, int num) {
  if (num < 0) return 0;
  const size_t n = static_cast<size_t>(num);
  Window* w = window;
  if (!w) return drawFresh(buf, n);
  if (w->mode == Mode::Record) {
    if (drawFresh(buf, n) != 1) return 0;
    w->log.insert(w->log.end(), buf, buf + n);
    return 1;
  }
  if (w->pos + n > w->log.size()) {
    w->overrun = true;
    return drawFresh(buf, n);
  }
  std::memcpy(buf, w->log.data() + w->pos, n);
  w->pos += n;
  return 1;
}

int methodAdd(const void* buf, int num, double) {
  EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
  if (!primary || num < 0) return 0;
  return EVP_RAND_reseed(primary, 0, nullptr, 0, static_cast<const unsigned char*>(buf), static_cast<size_t>(num));
}

int methodSeed(const void* buf, int num) { return methodAdd(buf, num, num); }

int methodStatus() {
  EVP_RAND_CTX* drbg = RAND_get0_public(nullptr);
  return drbg && EVP_RAND_get_state(drbg) == EVP_RAND_STATE_READY ? 1 : 0;
}

const RAND_METHOD kMethod = {methodSeed, methodBytes, nullptr, methodAdd, methodBytes, methodStatus};

bool install() {
  static const bool ok = RAND_set_rand_method(&kMethod) == 1;
  return ok;
}

}  // namespace

RandRecording::RandRecording() {
  if (!install() || window) return;
  window = new Window{Mode::Record, {}, 0, false};
  open_ = true;
}

RandRecording::~RandRecording() {
  if (open_) {
    delete window;
    window = nullptr;
  }
}

Result<std::vector<uint8_t>> RandRecording::Finish() {
  if (!open_) return Fail("tls: cannot record the random bytes of a hello");
  auto log = std::move(window->log);
  delete window;
  window = nullptr;
  open_ = false;
  return log;
}

RandReplay::RandReplay(std::vector<uint8_t> log) {
  if (!install() || window) return;
  window = new Window{Mode::Replay, std::move(log), 0, false};
  open_ = true;
}

RandReplay::~RandReplay() {
  if (open_) {
    delete window;
    window = nullptr;
  }
}

bool RandReplay::Finish() {
  if (!open_) return false;
  const bool exact = !window->overrun && window->pos == window->log.size();
  delete window;
  window = nullptr;
  open_ = false;
  return exact;
}

}  // namespace core::component::tls
