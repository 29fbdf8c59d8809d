// The runtime kit in one include, with the short names the rest of the core uses.
#pragma once

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"

namespace core {
using common::task::CancelFunc;
using common::task::Channel;
using common::task::Context;
using common::task::Event;
using common::task::Task;
using common::task::WaitGroup;
namespace net = common::net;
namespace task = common::task;
}  // namespace core
