# Every library comes from a Debian 12 package that scripts/setup installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url system)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# toml++ reads the tray's language files.
find_package(tomlplusplus REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# ChaCha20-Poly1305 with the two halves stitched in one vector loop.
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# QUIC: our own engine, its TLS 1.3 handshake through GnuTLS's QUIC interface; HTTP/3: nghttp3.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
# nftables: the strict-route filters of the TUN device.
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
# libyaml reads YAML as a stream of events in bounded memory; yaml-cpp writes it.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
# The tray's subscription downloads.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# Intel's multi-buffer crypto library: AES-GCM with the processor's vector AES instructions
# (x86-64 only; elsewhere OpenSSL's AES-GCM serves alone). Only the one file that calls it sees
# its header and definition, so the rest of the build keeps its flags (and its compiler cache).
add_library(vorla_ipsec_mb INTERFACE)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  find_path(IPSEC_MB_INCLUDE_DIR intel-ipsec-mb.h REQUIRED)
  find_library(IPSEC_MB_LIBRARY IPSec_MB REQUIRED)
  target_link_libraries(vorla_ipsec_mb INTERFACE ${IPSEC_MB_LIBRARY})
  set_source_files_properties(${CMAKE_SOURCE_DIR}/core/common/crypto/vectorgcm.cpp PROPERTIES
    COMPILE_DEFINITIONS VORLA_HAVE_IPSEC_MB INCLUDE_DIRECTORIES ${IPSEC_MB_INCLUDE_DIR})
endif()

add_library(vorla_deps INTERFACE)
target_compile_definitions(vorla_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_STD_INVOKE_RESULT
)
target_link_libraries(vorla_deps INTERFACE
  Boost::headers Boost::json Boost::url Boost::system
  OpenSSL::SSL OpenSSL::Crypto fmt::fmt yaml-cpp protobuf::libprotobuf ZLIB::ZLIB SQLite::SQLite3 ICU::uc ICU::i18n
  vorla_ipsec_mb PkgConfig::SODIUM PkgConfig::GCRYPT PkgConfig::RE2 PkgConfig::PCRE2 PkgConfig::MAXMINDDB PkgConfig::NGHTTP2 PkgConfig::LDNS PkgConfig::PSL PkgConfig::LIBYAML PkgConfig::GNUTLS PkgConfig::NGHTTP3 PkgConfig::NFTABLES PkgConfig::CURL
  Threads::Threads)

# GIO's GSettings: the desktop's proxy settings (the system proxy of the tray). Linked to the
# tray application alone (CMakeLists.txt), so that its include paths do not reach the core.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# The dashboard window's web view: linked only to the module the tray loads when that window
# first opens (CMakeLists.txt), never to the program itself.
find_package(Qt6 6.4 REQUIRED COMPONENTS WebEngineWidgets)

# toml++ (the tray's language files) brings compile definitions of its own; only the tray
# application links it, so the rest of the build keeps its flags.
add_library(vorla_toml INTERFACE)
target_link_libraries(vorla_toml INTERFACE tomlplusplus::tomlplusplus)
