/*
 * Checks ParseCert from its inputs to a working TLS server: generated pairs, PEM texts, PEM files
 * and the wording of failures. The openssl command line tool makes the key and certificate files
 * in a temporary directory, and small helpers run commands and load the results as text. The same
 * material is then passed either as text or as paths. The last test serves a generated pair on a
 * loopback port and lets the tool connect as the client.
 */
#include "core/common/net/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/testing.hpp"

namespace core::common::net {
namespace {

namespace asio = boost::asio;
using testing_support::TempDir;

// Gives what the command wrote to standard output, reading until it closes that stream, so the
// call blocks until then. The exit status is dropped: a failing command shows up only through
// missing or wrong output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so callers first check that
// the files were made.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Key and self-signed certificate files made by the openssl tool: name.key, name.crt.
bool makePair(const TempDir& dir, const std::string& name, const std::string& extra = "") {
  // The extra text replaces -nodes, which leaves the key unencrypted; passing a pass phrase option
  // instead yields an encrypted key.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 1 -subj /CN=" + name +
                    " -keyout " + dir.Join(name + ".key") + " -out " + dir.Join(name + ".crt") + " " +
                    (extra.empty() ? "-nodes" : extra) + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::string commonName(X509* x) {
  // Zeroed so that a certificate without a common name gives an empty string: the lookup then
  // fails and leaves the buffer alone.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(ParseCert, BothEmptyGivesAFreshBareSelfSignedPair) {
  auto a = ParseCert("", "");
  ASSERT_TRUE(a) << a.error().Message();
  X509* x = a->Leaf();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_ext_count(x), 0);
  for (const ASN1_TIME* t : {X509_get0_notBefore(x), X509_get0_notAfter(x)}) {
    struct tm tm = {};
    ASSERT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    // The field tm_year counts from 1900, so year 1 is stored as -1899.
    EXPECT_EQ(tm.tm_year + 1900, 1);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    // None of the three can be negative, so a sum of zero means midnight exactly.
    EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);
  }
  EXPECT_EQ(EVP_PKEY_get_base_id(a->PrivateKey()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(a->PrivateKey()), 2048);
  EXPECT_EQ(X509_verify(x, a->PrivateKey()), 1) << "signed by its own key";

  auto b = ParseCert("", "");
  ASSERT_TRUE(b);
  // Compared with 1 because that alone means equal; both zero and the negative results stand for
  // keys that do not match.
  EXPECT_NE(EVP_PKEY_eq(a->PrivateKey(), b->PrivateKey()), 1) << "every call makes a new key";
}

TEST(ParseCert, HalfAPairIsAnErrorNamingTheMissingHalf) {
  TempDir dir;
  ASSERT_TRUE(makePair(dir, "leaf"));
  const std::string crt = slurp(dir.Join("leaf.crt")), key = slurp(dir.Join("leaf.key"));
  // The certificate itself is valid, so the failure comes from the empty half alone, before any
  // parsing.
  auto noKey = ParseCert(crt, "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message(), "parse certificate failed: certificate given without private key");
  auto noCert = ParseCert("", key);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().Message(), "parse certificate failed: private key given without certificate");
}

TEST(ParseCert, ReadsPemTextsOrPemFilesWithTheirChain) {
  TempDir dir;
  ASSERT_TRUE(makePair(dir, "ca"));
  // Two tools in a pipe: the first makes the leaf key and writes a signing request to standard
  // output, the second signs that request with the CA's key. The exit status checked below is that
  // of the second.
  const std::string sign =
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=leaf -keyout " +
      dir.Join("leaf.key") + " 2>/dev/null | openssl x509 -req -days 1 -CA " + dir.Join("ca.crt") + " -CAkey " +
      dir.Join("ca.key") + " -out " + dir.Join("leaf.crt") + " 2>/dev/null";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  // The leaf has to come first: the private key is checked against the first certificate in the
  // text, so the reverse order would fail as a mismatch.
  dir.Write("chain.crt", slurp(dir.Join("leaf.crt")) + slurp(dir.Join("ca.crt")));

  auto fromText = ParseCert(slurp(dir.Join("chain.crt")), slurp(dir.Join("leaf.key")));
  auto fromFiles = ParseCert(dir.Join("chain.crt"), dir.Join("leaf.key"));
  // Both routes must give the same chain, so one set of checks runs over pointers to the two
  // results.
  for (auto* got : {&fromText, &fromFiles}) {
    ASSERT_TRUE(*got) << got->error().Message();
    ASSERT_EQ((*got)->Chain().size(), 2u);
    EXPECT_EQ(commonName((*got)->Leaf()), "leaf");
    EXPECT_EQ(commonName((*got)->Chain()[1].get()), "ca");
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    EXPECT_TRUE((*got)->Use(ctx));
  }
}

TEST(ParseCert, FailuresNameTheFormatAndThePathError) {
  TempDir dir;
  ASSERT_TRUE(makePair(dir, "a"));
  ASSERT_TRUE(makePair(dir, "b"));
  ASSERT_TRUE(makePair(dir, "locked", "-passout pass:secret"));
  const std::string aCrt = slurp(dir.Join("a.crt")), bKey = slurp(dir.Join("b.key"));
  // The certificate file is opened before the key file, so when neither path exists the message
  // names the certificate.
  const std::string noFile = "open certificate file: no such file or directory";
  // A PEM text taken as a path fails to open either as too long a name or as a missing file,
  // depending on where the '/' characters of its base64 fall; both are the path error.
  const std::string pemAsPath = "open certificate file: ";
  struct Case {
    std::string name, cert, key, want;
    // When set, want is only the beginning of the message, and the rest must be one of two known
    // endings.
    bool pathErrorVaries = false;
  };
  // Each input fails twice, first as PEM text and then as paths, and the message joins both
  // reasons. In the last case the certificate path opens, so the path error moves on to the
  // private key file, while the format error still concerns the certificate, since a path holds no
  // PEM block.
  const std::vector<Case> cases = {
      {"neither pem nor file", "not a certificate", "not a key",
       "parse certificate failed, maybe format error:failed to find any PEM data in certificate input, or path "
       "error: " +
           noFile},
      {"key of another certificate", aCrt, bKey,
       "parse certificate failed, maybe format error:private key does not match public key, or path error: " +
           pemAsPath,
       true},
      {"pem certificate, garbage key", aCrt, "garbage",
       "parse certificate failed, maybe format error:failed to find any PEM data in key input, or path error: " +
           pemAsPath,
       true},
      {"key file missing", dir.Join("a.crt"), dir.Join("missing.key"),
       "parse certificate failed, maybe format error:failed to find any PEM data in certificate input, or path "
       "error: open private key file: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ParseCert(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    if (!c.pathErrorVaries) {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      continue;
    }
    const std::string& got = r.error().Message();
    ASSERT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    // What follows the fixed beginning is the system's reason for the failed open.
    const std::string tail = got.substr(c.want.size());
    EXPECT_TRUE(tail == "file name too long" || tail == "no such file or directory") << c.name << ": " << tail;
  }

  // An encrypted key fails at once instead of asking for a pass phrase, and the key text never
  // shows in the message.
  const std::string locked = slurp(dir.Join("locked.key"));
  auto r = ParseCert(slurp(dir.Join("locked.crt")), locked);
  ASSERT_FALSE(r);
  // The word stands in the header line of an encrypted key, so finding it would mean that key text
  // had reached the message.
  EXPECT_EQ(r.error().Message().find("ENCRYPTED"), std::string::npos) << r.error().Message();
  // The block type ends in " PRIVATE KEY", so the key passes the search for a PEM block and fails
  // only in the parser, where the pass phrase callback refuses.
  EXPECT_NE(r.error().Message().find("format error:parse private key: "), std::string::npos) << r.error().Message();
}

// The pair serves a real TLS handshake: openssl s_client connects to a server using it and
// sees serial number 01.
TEST(ParseCert, SelfSignedPairCompletesAHandshakeWithOpenssl) {
  if (!testing_support::RequireProgram("openssl", "openssl")) return;
  auto cert = ParseCert("", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ASSERT_TRUE(cert->Use(ctx));

  asio::io_context io;
  // Port 0 lets the system pick a free one, read back below for the client. The acceptor listens
  // from here on, so a client that connects before the server thread runs waits in the queue.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Written on the server thread and read only after join, which orders the two accesses without a
  // lock.
  bool handshook = false;
  // Detached completion drops an exception from the coroutine, so a failed handshake shows only as
  // handshook staying false.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), ctx);
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        handshook = true;
      },
      asio::detached);
  // The time limit makes join return even if no client ever connects; otherwise the run ends as
  // soon as the coroutine does.
  std::thread server([&] { io.run_for(std::chrono::seconds(60)); });

  // Empty standard input lets the client quit after the handshake instead of waiting for text to
  // send. The second command picks the server's certificate out of the client's output and prints
  // its serial number.
  const std::string out = run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " </dev/null 2>/dev/null | openssl x509 -noout -serial");
  server.join();
  EXPECT_TRUE(handshook);
  EXPECT_EQ(out, "serial=01\n");
}

}  // namespace
}  // namespace core::common::net
