/*
 * Walks the top-level fields of a geodata file and decodes each length-delimited field 1 as one
 * list entry, skipping other fields. Both public checks run the same template and differ only in
 * entry type and the word used in errors. The first failure ends the walk.
 */
#include "core/component/geodata/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/common/format/format.hpp"
#include "core/component/geodata/router/router.hpp"

namespace core::component::geodata {

namespace {

using google::protobuf::internal::WireFormatLite;

template <class Entry>
Status CheckList(const std::string& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(common::errors::FromErrorCode(std::error_code(errno, std::system_category())));
  google::protobuf::io::FileInputStream in(fd);
  // The stream now owns the descriptor, so each return below closes it.
  in.SetCloseOnDelete(true);
  google::protobuf::io::CodedInputStream coded(&in);
  std::string bytes;
  Entry entry;
  for (int index = 0;; ++index) {
    const uint32_t tag = coded.ReadTag();
    // ReadTag gives 0 both at a proper end and on a bad tag; ConsumedEntireMessage tells them
    // apart. An empty file counts as a proper end.
    if (tag == 0) {
      if (coded.ConsumedEntireMessage()) return {};
      return Fail(Errorf("%s is not a %s file", path, what));
    }
    if (tag != WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!WireFormatLite::SkipField(&coded, tag)) return Fail(Errorf("%s is not a %s file", path, what));
      continue;
    }
    uint32_t len = 0;
    if (!coded.ReadVarint32(&len) || !coded.ReadString(&bytes, static_cast<int>(len)) ||
        !entry.ParseFromString(bytes)) {
      return Fail(Errorf("%s is not a %s file: entry %d does not decode", path, what, index));
    }
  }
}

}  // namespace

Status CheckGeoSiteFile(const std::string& path) { return CheckList<router::GeoSite>(path, "geosite"); }

Status CheckGeoIPFile(const std::string& path) { return CheckList<router::GeoIP>(path, "geoip"); }

}  // namespace core::component::geodata
