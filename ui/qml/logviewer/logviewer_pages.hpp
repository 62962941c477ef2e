#pragma once

// The log viewer's route.

namespace appcore::page {

// Binds "/log" to its page and controller; before the root view makes its router.
void registerLogViewerPages();

}  // namespace appcore::page
