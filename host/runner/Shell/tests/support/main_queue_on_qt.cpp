// Linked into the shell's Qt tests beside the offscreen test main: the main queue runs on the
// QApplication's loop, as in the application.
#include <gtest/gtest.h>

#include <Dispatch/main_queue.hpp>
#include <Shell/qt_application.hpp>

namespace {

class MainQueueOnQt : public ::testing::Environment {
 public:
  void SetUp() override { zyvra::runner::bindMainQueueToQt(); }
  void TearDown() override { zyvra::dispatch::mainQueue()->unbind(); }
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new MainQueueOnQt);

}  // namespace
