// The classes of the top-level module, in registration order.
#pragma once

#include <span>

#include "python/py_class.hpp"

namespace tevo::py {

std::span<class_def* const> top_level_classes();

}  // namespace tevo::py
