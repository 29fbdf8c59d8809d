// The camouflage tables: desktop browser user agents and public domain suffixes, and the
// random choices made from them. No cryptographic strength is needed here.
#include <openssl/rand.h>

#include <array>
#include <random>

#include "core/common/base64/base64.hpp"
#include "core/common/convert/convert.hpp"
#include "core/common/format/format.hpp"

namespace core::common::convert {
namespace {

// 250 user agents of desktop Chrome: five platforms, fifty releases.
std::vector<std::string> makeBrowserAgents() {
  constexpr std::array<std::string_view, 5> platforms = {"Windows NT 10.0; Win64; x64", "Windows NT 6.1; Win64; x64",
                                                         "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64",
                                                         "Windows NT 10.0; WOW64"};
  std::vector<std::string> agents;
  agents.reserve(250);
  for (int release = 75; release < 125; ++release) {
    // Build and patch follow from the release, so the table is the same on each run. Release 75
    // gives build 3770 and patch 2775 % 200 + 10 = 185; release 76 gives 3836 and 22.
    const int build = 3770 + (release - 75) * 66;
    const int patch = (release * 37) % 200 + 10;
    for (auto platform : platforms) {
      agents.push_back(
          Sprintf("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d Safari/537.36", platform,
                  release, build, patch));
    }
  }
  return agents;
}

constexpr std::array<std::string_view, 20> kHostSuffixes = {
    ".microsoft.com", ".apple.com",     ".amazon.com",   ".bing.com",      ".cloudflare.com",
    ".github.com",    ".wikipedia.org", ".yahoo.com",    ".baidu.com",     ".qq.com",
    ".taobao.com",    ".jd.com",        ".linkedin.com", ".netflix.com",   ".office.com",
    ".live.com",      ".msn.com",       ".adobe.com",    ".akamaized.net", "-a.akamaihd.net",
};

// Uniform over 0 to n - 1. n must be at least 1, because n - 1 wraps around at zero. Each thread
// seeds an engine of its own once, so calls share no state.
size_t randIndex(size_t n) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

// A random version-4 UUID's 16 bytes.
std::string uuidV4Bytes() {
  std::string b(16, '\0');
  // RAND_bytes reports success with 1. On any other answer the bytes are drawn one at a time from
  // the ordinary engine, so the caller gets 16 bytes either way.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), 16) != 1) {
    for (auto& c : b) c = static_cast<char>(randIndex(256));
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xff turns into
  // 0x4f and 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  return b;
}

}  // namespace

std::span<const std::string> BrowserAgents() {
  // Built by the first call and kept until the program exits, which is what lets callers hold
  // spans and references into it.
  static const std::vector<std::string> agents = makeBrowserAgents();
  return agents;
}

std::span<const std::string_view> HostSuffixes() { return kHostSuffixes; }

const std::string& RandomBrowserAgent() {
  const auto agents = BrowserAgents();
  return agents[randIndex(agents.size())];
}

std::string RandHost() {
  std::string s;
  // 22 symbols less the removed "-" and "_"; the three groups need 13.
  while (s.size() < 13) {
    s.clear();
    for (char c : base64::Encode(uuidV4Bytes(), base64::RawURLEncoding)) {
      if (c == '-' || c == '_') continue;
      s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  // With all 22 symbols kept, the groups are symbols 0-2, 6-7 and 14-21.
  return s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8) +
         std::string(kHostSuffixes[randIndex(kHostSuffixes.size())]);
}

void SetUserAgent(boost::beast::http::fields& header) {
  // An absent field reads as an empty text, so absent and empty are treated alike.
  if (!header[boost::beast::http::field::user_agent].empty()) return;
  header.set(boost::beast::http::field::user_agent, RandomBrowserAgent());
}

}  // namespace core::common::convert
