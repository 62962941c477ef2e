#pragma once

#include <memory>

#include "common/error.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/writer.hpp"

namespace tarvonic::tracing {

// Installs the process's log pipeline: a replaceable filter and a replaceable writer. Only once
// per process; a second install fails and leaves the first in place.
Result<void> install(Filter filter, std::shared_ptr<Writer> writer);

bool installed();

// Replaces the filter of the installed pipeline; the writer stays.
Result<void> set_filter(Filter filter);

// Replaces the writer of the installed pipeline: each start of the core writes where its own
// configuration says. A line being written meanwhile goes to the old one.
Result<void> set_writer(std::shared_ptr<Writer> writer);

}  // namespace tarvonic::tracing
