#pragma once

// The desktop application's start-up: the process-wide settings, the Qt application, then the
// tray item, the main window with the UI library and the application delegate, wired on the
// GUI thread's main queue.

namespace zyvra::runner {

// Runs the application to its end and returns its exit code.
int runApplication(int argc, char** argv);

}  // namespace zyvra::runner
