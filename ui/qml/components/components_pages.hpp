#pragma once

// The languages page's route: its page is one of the kit's.

namespace appcore::components {

// Binds "/languages" to its page and controller; before the root view makes its router.
void registerComponentsPages();

}  // namespace appcore::components
