#pragma once

#include <memory>

#include "common/error.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/writer.hpp"

namespace tarvonic::tracing {

// Installs the process's log pipeline: a replaceable filter and a fixed writer. Only once per
// process; a second install fails and leaves the first in place.
Result<void> install(Filter filter, std::shared_ptr<Writer> writer);

bool installed();

// Replaces the filter of the installed pipeline; the writer stays.
Result<void> set_filter(Filter filter);

}  // namespace tarvonic::tracing
