// The standard loader ("standard"): reads and decodes the whole file on every load.
#pragma once

#include "core/component/geodata/loader.hpp"

namespace core::component::geodata::standard {

LoaderImplementationPtr NewLoader();

}  // namespace core::component::geodata::standard
