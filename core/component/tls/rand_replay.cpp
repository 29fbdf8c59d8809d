/*
 * Sets up a separate OpenSSL library context whose random generator sends each request to draw(),
 * which looks at a per-thread window. With no window open, the bytes come from the default
 * context's generator; a recording window also appends them to a log, and a replay window copies
 * them back in order. RandRecording and RandReplay open the window in their constructors and close
 * it in Finish() or, failing that, in the destructor. Because the window pointer is thread-local,
 * both ends must run on the same thread.
 */
#include "core/component/tls/rand_replay.hpp"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

namespace core::component::tls {

namespace {

constexpr const char* kProvider = "vorla-hello-replay";
constexpr const char* kRandName = "HELLO-REPLAY";
constexpr const char* kRandQuery = "provider=vorla-hello-replay";
// 65536 bytes. OpenSSL splits larger requests by this limit, so 100000 bytes arrive as draws of
// 65536 and 34464.
constexpr size_t kMaxRequest = 1 << 16;

enum class Mode { Record, Replay };

// While recording only log grows; while replaying log is fixed and pos counts the bytes already
// served, so pos never passes log.size().
struct Window {
  Mode mode;
  std::vector<uint8_t> log;
  size_t pos = 0;
  bool overrun = false;  // a replay asked for more than was recorded
};

thread_local Window* window = nullptr;

// The process's own generator, in the default library context.
int drawFresh(unsigned char* buf, size_t n) { return RAND_priv_bytes_ex(nullptr, buf, n, 0) == 1 ? 1 : 0; }

int draw(unsigned char* buf, size_t n) {
  Window* w = window;
  if (!w) return drawFresh(buf, n);
  if (w->mode == Mode::Record) {
    // Log only after a successful draw, so a failed request leaves nothing behind to replay.
    if (drawFresh(buf, n) != 1) return 0;
    w->log.insert(w->log.end(), buf, buf + n);
    return 1;
  }
  // A request is served whole from the log or not at all. With 40 bytes recorded and pos at 32, a
  // request for 16 gets fresh bytes and leaves pos at 32; overrun stays set, so Finish() reports
  // false whatever follows.
  if (w->pos + n > w->log.size()) {
    w->overrun = true;
    return drawFresh(buf, n);
  }
  std::memcpy(buf, w->log.data() + w->pos, n);
  w->pos += n;
  return 1;
}

// The generator: every instance (the library's primary, and each thread's public and private
// ones) serves draw(); it keeps no state but its own readiness, so it needs no lock.
struct Generator {
  int state = EVP_RAND_STATE_UNINITIALISED;
};

// Plain new could throw through OpenSSL's C frames, so a failed allocation becomes null instead.
void* genNew(void*, void*, const OSSL_DISPATCH*) { return new (std::nothrow) Generator; }
void genFree(void* g) { delete static_cast<Generator*>(g); }
int genInstantiate(void* g, unsigned int, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
  static_cast<Generator*>(g)->state = EVP_RAND_STATE_READY;
  return 1;
}
int genUninstantiate(void* g) {
  static_cast<Generator*>(g)->state = EVP_RAND_STATE_UNINITIALISED;
  return 1;
}
int genGenerate(void*, unsigned char* out, size_t n, unsigned int, int, const unsigned char*, size_t) {
  return draw(out, n);
}
int genReseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) { return 1; }
int genEnableLocking(void*) { return 1; }
int genLock(void*) { return 1; }
void genUnlock(void*) {}

const OSSL_PARAM* genGettable(void*, void*) {
  static const OSSL_PARAM known[] = {
      OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
      OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
      OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
      OSSL_PARAM_END,
  };
  return known;
}

int genGetParams(void* g, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p && !OSSL_PARAM_set_int(p, static_cast<Generator*>(g)->state)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p && !OSSL_PARAM_set_uint(p, 256)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p && !OSSL_PARAM_set_size_t(p, kMaxRequest)) return 0;
  return 1;
}

// OpenSSL casts each pointer back to the signature that belongs to its id, so a function paired
// with the wrong id would still compile and then be called wrongly.
template <class F>
OSSL_DISPATCH entry(int id, F* fn) {
  return {id, reinterpret_cast<void (*)()>(fn)};
}

const OSSL_DISPATCH kGenerator[] = {
    entry(OSSL_FUNC_RAND_NEWCTX, genNew),
    entry(OSSL_FUNC_RAND_FREECTX, genFree),
    entry(OSSL_FUNC_RAND_INSTANTIATE, genInstantiate),
    entry(OSSL_FUNC_RAND_UNINSTANTIATE, genUninstantiate),
    entry(OSSL_FUNC_RAND_GENERATE, genGenerate),
    entry(OSSL_FUNC_RAND_RESEED, genReseed),
    entry(OSSL_FUNC_RAND_ENABLE_LOCKING, genEnableLocking),
    entry(OSSL_FUNC_RAND_LOCK, genLock),
    entry(OSSL_FUNC_RAND_UNLOCK, genUnlock),
    entry(OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, genGettable),
    entry(OSSL_FUNC_RAND_GET_CTX_PARAMS, genGetParams),
    {0, nullptr},
};

const OSSL_ALGORITHM kAlgorithms[] = {
    {kRandName, kRandQuery, kGenerator, "the recorded random bytes of a ClientHello built twice"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Other operations get null here, so ciphers, digests and key exchange come from the default
// provider loaded beside this one.
const OSSL_ALGORITHM* providerQuery(void*, int operation, int* noCache) {
  *noCache = 0;
  return operation == OSSL_OP_RAND ? kAlgorithms : nullptr;
}

const OSSL_DISPATCH kProviderEntries[] = {
    entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, providerQuery),
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderEntries;
  *provctx = const_cast<OSSL_ALGORITHM*>(kAlgorithms);  // any non-null value: nothing is kept in it
  return 1;
}

// The default provider is loaded by name because loading another provider explicitly turns off
// OpenSSL's automatic fallback to it.
OSSL_LIB_CTX* makeLibrary() {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (!lib) return nullptr;
  // The generator type must be chosen before the library's first draw creates its generators.
  const bool ok = OSSL_PROVIDER_add_builtin(lib, kProvider, providerInit) == 1 && OSSL_PROVIDER_load(lib, kProvider) &&
                  OSSL_PROVIDER_load(lib, "default") &&
                  RAND_set_DRBG_type(lib, kRandName, kRandQuery, nullptr, nullptr) == 1;
  if (!ok) {
    OSSL_LIB_CTX_free(lib);  // also unloads what was loaded into it
    return nullptr;
  }
  return lib;
}

}  // namespace

// Initialisation of the static is thread-safe and happens once, so a failed setup stays null and
// is not retried.
OSSL_LIB_CTX* ReplayLibrary() {
  // Kept for the process: contexts made in it may live until exit.
  static OSSL_LIB_CTX* const lib = makeLibrary();
  return lib;
}

RandRecording::RandRecording() {
  if (!ReplayLibrary() || window) return;
  window = new Window{Mode::Record, {}, 0, false};
  open_ = true;
}

// Closes a window that Finish() never reached, for instance after an early return. The open_ test
// keeps an object that failed to open from deleting a window owned by another.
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
  if (!ReplayLibrary() || window) return;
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
  // Only the total and the order matter, not the request sizes: 32 + 32 bytes recorded and 64
  // drawn at once is exact, while drawing just 32 of them is not.
  const bool exact = !window->overrun && window->pos == window->log.size();
  delete window;
  window = nullptr;
  open_ = false;
  return exact;
}

}  // namespace core::component::tls
