/*
 * Builds and matches the rules on process, network and inbound type, plus the one that accepts
 * everything. NewNetworkType and NewInType turn text into typed values and refuse names they do
 * not know, so matching those rules involves no parsing. Process rules compare text at match time
 * instead, through EqualFoldUnicode.
 */
#include "core/rules/common/others.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/common/utils/strings.hpp"

namespace core::rules::common {

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  // Separate positions are needed because equal letters can differ in length: the Kelvin sign
  // takes three bytes and folds to a one-byte "k".
  int32_t i = 0, j = 0;
  const auto la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
  while (i < la && j < lb) {
    UChar32 ca, cb;
    U8_NEXT(a.data(), i, la, ca);
    U8_NEXT(b.data(), j, lb, cb);
    if (ca < 0 || cb < 0) {
      if (ca != cb) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Text left on one side means a longer name: "curl" does not equal "curl.exe".
  return i == la && j == lb;
}

std::pair<bool, std::string_view> Process::Match(const Metadata& m) const {
  return answer(EqualFoldUnicode(nameOnly_ ? m.Process : m.ProcessPath, process_), adapter_);
}

std::pair<bool, std::string_view> InType::Match(const Metadata& m) const {
  for (const auto& t : types_) {
    if (t == m.Type) return answer(true, adapter_);
  }
  return answer(false, adapter_);
}

std::shared_ptr<Process> NewProcess(std::string process, std::string adapter, bool nameOnly) {
  // The constructor takes the target first; both are strings, so a swap would still compile.
  return std::make_shared<Process>(std::move(adapter), std::move(process), nameOnly);
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter) {
  std::string up = kit::utils::ToUpperASCII(network);
  if (up == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter));
  if (up == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter));
  return Fail(Error("unsupported network type, only TCP/UDP"));
}

Result<std::shared_ptr<InType>> NewInType(std::string_view iTypes, std::string adapter) {
  std::vector<constant::Type> types;
  std::string up = kit::utils::ToUpperASCII(iTypes);
  for (size_t start = 0;;) {
    size_t at = up.find('/', start);
    std::string part = up.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (part == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
    } else {
      auto t = constant::ParseType(part);
      // One unknown name fails the whole rule; an empty part, as in "a//b", is passed to ParseType
      // too.
      if (!t) return Fail(t.error());
      types.push_back(*t);
    }
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // up is moved last, since the loop cuts its parts from it.
  return std::make_shared<InType>(std::move(types), std::move(adapter), std::move(up));
}

std::shared_ptr<MatchRule> NewMatch(std::string adapter) { return std::make_shared<MatchRule>(std::move(adapter)); }

}  // namespace core::rules::common
