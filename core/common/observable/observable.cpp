/*
 * Defines the non-template parts of the fan-out: its closed error and the thread check Next makes.
 */
#include "core/common/observable/observable.hpp"

namespace core::common::observable {

const errors::Error ErrObservableClosed = errors::Error::Sentinel("observable is closed");

namespace detail {
bool InIoThread() { return task::Runtime::Get().InIoThread(); }
}  // namespace detail

}  // namespace core::common::observable
