// The desktop application: the tray item, the main window with the UI library, and the
// application delegate on the GUI thread's main queue, wired by Shell/app_startup.

#include <Shell/app_startup.hpp>

int main(int argc, char** argv) { return zyvra::runner::runApplication(argc, argv); }
