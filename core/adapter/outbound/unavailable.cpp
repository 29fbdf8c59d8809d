// Constructors of the protocol adapters whose transports are not built yet. Each fails with
// a clear error naming its proxy type; a protocol's own source file replaces its line here.
#include "core/adapter/outbound/hysteria.hpp"
#include "core/common/format/format.hpp"

namespace core::adapter::outbound {
namespace {

template <class T>
Result<std::shared_ptr<T>> notAvailable(const char* type) {
  return Fail(Errorf("%s is not available yet", type));
}

}  // namespace

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption&) { return notAvailable<Hysteria>("hysteria"); }

}  // namespace core::adapter::outbound
