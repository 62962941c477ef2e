#pragma once

// The routes of the account screens.

namespace appcore::page {

// Binds the four routes to their pages and controllers; before the root view makes its router.
void registerAccountPages();

}  // namespace appcore::page
