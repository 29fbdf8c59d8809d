// The inbound TCP Fast Open switch that every listener of the core follows.
#include <atomic>

#include "core/adapter/inbound/inbound.hpp"

namespace core::adapter::inbound {

namespace {

// Off until a configuration switches it on.
std::atomic<bool> disableTFO{true};

}  // namespace

void SetTfo(bool on) { disableTFO.store(!on); }
bool Tfo() { return !disableTFO.load(); }

}  // namespace core::adapter::inbound
