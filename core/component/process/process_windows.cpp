// Windows: the owner of a local socket comes from the system's extended TCP and UDP tables
// (searched by the portable code in windows_table.cpp) and the process's image name.
#include <windows.h>

#include <iphlpapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/component/process/process.hpp"
#include "core/component/process/windows_table.hpp"
#include "core/log/log.hpp"

namespace core::component::process {

namespace {

constexpr ULONG kTcpTableOwnerPidConnections = 4;   // TCP_TABLE_OWNER_PID_CONNECTIONS
constexpr ULONG kUdpTableOwnerPid = 1;              // UDP_TABLE_OWNER_PID
constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kProcessNameNative = 1;             // PROCESS_NAME_NATIVE
// Counted in UTF-16 units, not bytes: the buffer takes 64 KiB.
constexpr DWORD kImageNameUnits = 32768;

using GetExtendedTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, ULONG, ULONG);
using QueryFullProcessImageNameWFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

// Either loadError is set or all three pointers are usable, so callers test loadError once and
// then call without null checks.
struct Functions {
  GetExtendedTableFn getExtendedTcpTable = nullptr;
  GetExtendedTableFn getExtendedUdpTable = nullptr;
  QueryFullProcessImageNameWFn queryFullProcessImageNameW = nullptr;
  std::optional<Error> loadError;
};

// The code is per thread and a later system call may overwrite it, so call this directly after the
// failure.
Error lastError() {
  return common::errors::FromErrorCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

Functions load() {
  Functions f;
  HMODULE iphlpapi = ::LoadLibraryW(L"iphlpapi.dll");
  if (!iphlpapi) {
    f.loadError = Errorf("LoadLibrary iphlpapi.dll failed: %s", lastError());
    return f;
  }
  HMODULE kernel32 = ::LoadLibraryW(L"kernel32.dll");
  if (!kernel32) {
    f.loadError = Errorf("LoadLibrary kernel32.dll failed: %s", lastError());
    return f;
  }
  auto proc = [&](HMODULE lib, const char* name) -> FARPROC {
    FARPROC p = ::GetProcAddress(lib, name);
    // Keeps the first failure only; later misses do not replace it.
    if (!p && !f.loadError) f.loadError = Errorf("GetProcAddress of %s failed: %s", name, lastError());
    return p;
  };
  f.getExtendedTcpTable = reinterpret_cast<GetExtendedTableFn>(proc(iphlpapi, "GetExtendedTcpTable"));
  f.getExtendedUdpTable = reinterpret_cast<GetExtendedTableFn>(proc(iphlpapi, "GetExtendedUdpTable"));
  f.queryFullProcessImageNameW =
      reinterpret_cast<QueryFullProcessImageNameWFn>(proc(kernel32, "QueryFullProcessImageNameW"));
  return f;
}

// Loaded once per process; concurrent first lookups wait for the one load.
const Functions& functions() {
  static std::once_flag once;
  static Functions f;
  // A failed load is kept too: it is logged once and not tried again. After this call f is only
  // read, so it needs no lock.
  std::call_once(once, [] {
    f = load();
    if (f.loadError) {
      log::Errorln("Initialize PROCESS-NAME failed: %s", *f.loadError);
      log::Warnln("All PROCESS-NAMES rules will be skiped");
    }
  });
  return f;
}

// Starts from 8 bytes and grows to the size the system asks for (122: insufficient buffer).
Result<std::vector<uint8_t>> getTransportTable(GetExtendedTableFn fn, ULONG family, ULONG tableClass) {
  std::vector<uint8_t> buf(8);
  DWORD size = static_cast<DWORD>(buf.size());
  for (;;) {
    // size goes in as the buffer's capacity and comes back as the size needed.
    const DWORD r = fn(buf.data(), &size, FALSE, family, tableClass, 0);
    if (r == 0) {
      // Drops the tail the table did not fill; the min keeps resize from adding bytes that were
      // never written.
      buf.resize(std::min<size_t>(buf.size(), size));
      return buf;
    }
    if (r != ERROR_INSUFFICIENT_BUFFER) return Fail(Errorf("syscall error: %d", static_cast<int>(r)));
    // The table can grow between two calls. If 1000 bytes were asked for and 1024 are needed by
    // then, the call fails again and the loop goes round with 1024.
    buf.resize(size);
  }
}

std::string utf8(const wchar_t* w, DWORD units) {
  // The first call only measures, the second writes. Bytes and units differ: é is one unit but two
  // bytes.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), s.data(), n, nullptr, nullptr);
  return s;
}

Result<std::string> getExecPathFromPID(const Functions& f, uint32_t pid) {
  // Some ids have a fixed answer and must be dealt with before an attempt to open the process.
  if (auto special = specialProcessPath(pid)) return *special;
  // The limited right is enough for the image name and is granted for more processes than the full
  // query right.
  HANDLE h = ::OpenProcess(kQueryLimitedInformation, FALSE, pid);
  if (!h) return Fail(lastError());
  std::vector<wchar_t> name(kImageNameUnits);
  // In: the buffer's capacity; out: the length without the terminator, which is what utf8 expects.
  DWORD units = kImageNameUnits;
  const BOOL ok = f.queryFullProcessImageNameW(h, kProcessNameNative, name.data(), &units);
  // Built before the handle is closed, because CloseHandle could change the last error.
  Result<std::string> out = ok ? Result<std::string>(utf8(name.data(), units)) : Fail(lastError());
  ::CloseHandle(h);
  return out;
}

}  // namespace

Result<ProcessOwner> findProcessName(std::string_view network, const std::optional<net::IP>& srcIP, uint16_t srcPort) {
  const Functions& f = functions();
  if (f.loadError) return Fail(Errorf("process lookup unavailable: %w", *f.loadError));

  // Without a source address only the IPv4 table is searched.
  const bool isV4 = !srcIP || srcIP->is_v4();
  const ULONG family = isV4 ? AF_INET : AF_INET6;
  bool isTCP;
  GetExtendedTableFn fn;
  ULONG tableClass;
  if (network == "tcp") {
    isTCP = true;
    fn = f.getExtendedTcpTable;
    tableClass = kTcpTableOwnerPidConnections;
  } else if (network == "udp") {
    isTCP = false;
    fn = f.getExtendedUdpTable;
    tableClass = kUdpTableOwnerPid;
  } else {
    return Fail(ErrInvalidNetwork);
  }

  auto table = getTransportTable(fn, family, tableClass);
  if (!table) return Fail(table.error());
  // The flags must agree with the family and table class fetched above, as they tell the searcher
  // which table it is reading.
  auto pid = newSearcher(isV4, isTCP).Search(*table, srcIP, srcPort);
  if (!pid) return Fail(pid.error());
  // The process may have ended since the table was read; opening it then fails and that error is
  // returned.
  auto path = getExecPathFromPID(f, *pid);
  if (!path) return Fail(path.error());
  return ProcessOwner{.Uid = 0, .Path = std::move(*path)};
}

}  // namespace core::component::process
