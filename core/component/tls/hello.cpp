/*
 * Translates a HelloSpec into OpenSSL settings. Nearly all of them go on the SSL_CTX, which must
 * be set up before sessions are created from it; the OCSP request is set on the session itself.
 * GREASE and record_size_limit are custom extensions, so OpenSSL calls back into this code while
 * it writes the hello or reads the server's answer. A setter that fails stops the setup, and
 * sslFailure names the setting together with OpenSSL's reason.
 */
#include "core/component/tls/hello.hpp"

#include <array>
#include <random>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/common/format/format.hpp"

namespace core::component::tls {

namespace {

constexpr unsigned kRecordSizeLimitExt = 28;
constexpr uint16_t kRecordSizeLimit = 0x4001;  // 2^14 + 1: no limit of our own

Error sslFailure(std::string_view what) {
  // Takes the newest entry of the thread's error queue, then empties the queue so that a later
  // SSL_get_error on this thread is not misled by it.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error(Sprintf("tls: %s: %s", what, reason ? reason : "unknown error"));
}

// Two distinct GREASE extension types (RFC 8701: 0x0A0A, 0x1A1A, ... 0xFAFA).
std::array<unsigned, 2> drawGrease() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(0, 15);
  unsigned a = pick(rng), b = pick(rng);
  while (b == a) b = pick(rng);
  // Repeats the drawn digit in both bytes: a = 3 gives 0x3000 | 0x0a0a | 0x30 = 0x3a3a. The two
  // types must differ because OpenSSL refuses to register the same extension twice.
  return {a << 12 | 0x0a0a | a << 4, b << 12 | 0x0a0a | b << 4};
}

const unsigned char kZeroByte = 0;

// Adds a GREASE extension: empty, or one zero byte when add_arg points at it.
int addGrease(SSL*, unsigned, unsigned, const unsigned char** out, size_t* outlen, X509*, size_t, int*, void* arg) {
  *out = static_cast<const unsigned char*>(arg);
  *outlen = arg ? 1 : 0;
  // 1 sends the extension even when it is empty; 0 would leave it out.
  return 1;
}

int addRecordSizeLimit(SSL*, unsigned, unsigned context, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
                       void*) {
  if ((context & SSL_EXT_CLIENT_HELLO) == 0) return 0;
  // The value in network byte order, 0x40 then 0x01. It is static because OpenSSL reads it after
  // this function has returned.
  static const unsigned char value[2] = {kRecordSizeLimit >> 8, kRecordSizeLimit & 0xff};
  *out = value;
  *outlen = sizeof value;
  return 1;
}

// The server's record_size_limit: our records must then fit it (a TLS 1.3 limit counts the
// inner content type byte). OpenSSL cannot send records below 512 bytes of plaintext.
int parseRecordSizeLimit(SSL* s, unsigned, unsigned context, const unsigned char* in, size_t inlen, X509*, size_t,
                         int* al, void*) {
  if (inlen != 2) {
    *al = SSL_AD_DECODE_ERROR;
    return 0;
  }
  // Big-endian: 0x40 0x01 reads as 16385. Under TLS 1.3 the content type byte comes off, leaving
  // 16384, which is OpenSSL's usual maximum, so nothing changes below.
  unsigned limit = static_cast<unsigned>(in[0]) << 8 | in[1];
  if ((context & SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS) != 0) --limit;
  if (limit < 512) {
    *al = SSL_AD_ILLEGAL_PARAMETER;
    return 0;
  }
  // Only ever lowers the fragment size; OpenSSL rejects values above 16384 anyway.
  if (limit < SSL3_RT_MAX_PLAIN_LENGTH) SSL_set_max_send_fragment(s, limit);
  return 1;
}

}  // namespace

Result<std::string> alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    // The length prefix is a single byte, hence the 255 limit. "h2" becomes 0x02 'h' '2', so h2
    // and http/1.1 together take 3 + 9 = 12 bytes.
    if (p.empty() || p.size() > 255) return Fail(Sprintf("tls: invalid application protocol %q", p));
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

Status applyHelloSpec(SSL_CTX* ctx, const HelloSpec& spec) {
  // Drops errors left by earlier calls, so that sslFailure reports one raised here.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // An empty list is skipped and leaves OpenSSL's default in place; the same goes for the three
  // lists below.
  if (!spec.Ciphers12.empty() && SSL_CTX_set_cipher_list(ctx, spec.Ciphers12.c_str()) != 1) {
    return Fail(sslFailure("cipher suites"));
  }
  if (!spec.Ciphers13.empty() && SSL_CTX_set_ciphersuites(ctx, spec.Ciphers13.c_str()) != 1) {
    return Fail(sslFailure("cipher suites"));
  }
  if (!spec.Groups.empty() && SSL_CTX_set1_groups_list(ctx, spec.Groups.c_str()) != 1) {
    return Fail(sslFailure("groups"));
  }
  if (!spec.SigAlgs.empty() && SSL_CTX_set1_sigalgs_list(ctx, spec.SigAlgs.c_str()) != 1) {
    return Fail(sslFailure("signature algorithms"));
  }
  // No browser offers encrypt-then-MAC.
  SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
  if (spec.Padding) SSL_CTX_set_options(ctx, SSL_OP_TLSEXT_PADDING);
  // OpenSSL offers tickets by default, so the option is needed to leave them out, whereas padding
  // has to be asked for.
  if (!spec.SessionTicket) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Permissive mode requests the timestamps without failing the handshake when they are missing or
  // invalid.
  if (spec.SignedCertTimestamps && SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1) {
    return Fail(sslFailure("signed certificate timestamps"));
  }
  if (spec.Grease) {
    // Drawn once per SSL_CTX, so sessions made from the same context repeat these types.
    auto grease = drawGrease();
    if (SSL_CTX_add_custom_ext(ctx, grease[0], SSL_EXT_CLIENT_HELLO, addGrease, nullptr, nullptr, nullptr, nullptr) !=
            1 ||
        SSL_CTX_add_custom_ext(ctx, grease[1], SSL_EXT_CLIENT_HELLO, addGrease, nullptr,
                               const_cast<unsigned char*>(&kZeroByte), nullptr, nullptr) != 1) {
      return Fail(sslFailure("grease"));
    }
  }
  // Besides the hello, the mask names the messages that carry the server's answer: ServerHello in
  // TLS 1.2, EncryptedExtensions in TLS 1.3. Without them parseRecordSizeLimit would not be
  // called.
  if (spec.RecordSizeLimit &&
      SSL_CTX_add_custom_ext(ctx, kRecordSizeLimitExt,
                             SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS,
                             addRecordSizeLimit, nullptr, nullptr, parseRecordSizeLimit, nullptr) != 1) {
    return Fail(sslFailure("record size limit"));
  }
  return {};
}

Status applyHelloSpec(SSL* ssl, const HelloSpec& spec) {
  // This only asks for a stapled response; nothing here requires the server to send one.
  if (spec.StatusRequest && SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp) != 1) {
    return Fail(sslFailure("status request"));
  }
  return {};
}

}  // namespace core::component::tls
