#pragma once

// The About page's route.

namespace appcore::page {

// Binds "/about" to its page and controller; before the root view makes its router.
void registerAboutPages();

}  // namespace appcore::page
