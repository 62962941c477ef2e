#pragma once

// The routes of the support pages under "AppCore.Support".

namespace appcore::page {

// Binds the five routes to their pages and controllers; before the root view makes its router.
void registerSupportPages();

}  // namespace appcore::page
