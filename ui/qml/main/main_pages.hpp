#pragma once

// The main page frame's route.

namespace appcore::page {

// Binds "/main" to the main page frame, with the runtime's controller beside the page's own;
// before the root view makes its router.
void registerMainPages();

}  // namespace appcore::page
