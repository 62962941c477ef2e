#pragma once

// The exit-location list's route.

namespace appcore::page {

// Binds "/locationList" to its page and controller; before the root view makes its router.
void registerLocationPages();

}  // namespace appcore::page
