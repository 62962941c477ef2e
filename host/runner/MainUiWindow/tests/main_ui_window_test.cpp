/*
 * Exercises the real window with the main page loaded and checks what the page logs, what gets
 * hidden and which folder is opened. wokenWindow() builds a window that skips the stored
 * preference and the library's start-up, while PageLines collects the page's records in memory.
 * Tests declare PageLines before the window, so the window is destroyed first and the page cannot
 * write to a collector that is gone.
 */
#include "MainUiWindow/main_ui_window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <AppleExtension/user_defaults.hpp>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <page/main/main_logic.hpp>
#include <string>
#include <vector>

#include "qt_wait.hpp"

namespace zyvra::runner {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

class SoftwareQuick : public ::testing::Environment {
 public:
  // The graphics API must be chosen before the first Qt Quick window exists, which a global
  // environment ensures; software rendering needs no GPU.
  void SetUp() override { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
};
[[maybe_unused]] const auto* const kSoftware =
    ::testing::AddGlobalTestEnvironment(new SoftwareQuick);

fs::path freshFolder(const std::string& name) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  const fs::path folder =
      fs::temp_directory_path() / ("main-ui-window-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The page's records, in place of the operation log.
struct PageLines {
  std::vector<std::string> lines;
  // Starts from the standard services and replaces only the log writer. The writer captures this,
  // so the destructor has to put the standard set back, and the object must not be moved or copied
  // while in use.
  PageLines() {
    auto& services = appcore::page::MainServices::shared();
    services = appcore::page::MainServices::standard();
    services.writeOperationLog = [this](std::string_view text) { lines.emplace_back(text); };
  }
  ~PageLines() { appcore::page::MainServices::shared() = appcore::page::MainServices::standard(); }
  long count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
};

// The main page frame as the root, without the UI library's start-up around it.
constexpr const char* kMainPage = "qrc:/qt-project.org/imports/AppCore/Main/MainPage.qml";

// The root in the given options is always overwritten, while a debugMode supplied by the caller is
// kept. The odd 900 by 300 size is there to show that waking replaces it.
std::unique_ptr<MainUiWindow> wokenWindow(MainUiWindow::Options options = {}) {
  if (!options.debugMode) options.debugMode = [] { return false; };
  options.root = QUrl(QString::fromLatin1(kMainPage));
  auto window = std::make_unique<MainUiWindow>(std::move(options));
  window->resize(900, 300);
  window->awakeFromNib();
  return window;
}

// Sent straight to the QWindow, because the window's filter ignores keys aimed at other objects.
// sendEvent delivers before it returns, so the effects can be checked at once unless they are
// queued.
void sendKey(QWindow* target, QEvent::Type type) {
  QKeyEvent event(type, Qt::Key_W, Qt::ControlModifier, QStringLiteral("w"));
  QCoreApplication::sendEvent(target, &event);
}

TEST(MainUiWindowTest, AfterWakeTheClientAreaIs375By667WhateverTheInitialSize) {
  PageLines lines;
  auto window = wokenWindow();
  EXPECT_EQ(window->size(), QSize(375, 667));
  EXPECT_EQ(window->minimumSize(), QSize(375, 667));
  // The minimum size equals the initial one, so shrinking to 200 by 200 is held at 375 by 667.
  window->resize(200, 200);
  EXPECT_EQ(window->size(), QSize(375, 667));
  // The UI library's main page is the root.
  ASSERT_NE(window->quickWidget()->rootObject(), nullptr);
  EXPECT_EQ(window->quickWidget()->rootObject()->objectName(), "mainPage");
  EXPECT_TRUE(window->quickWidget()->errors().isEmpty());
}

TEST(MainUiWindowTest, TheDebugMenuFollowsThePreferenceAtWake) {
  auto& preferences = apple_extension::UserDefaults::standard();
  const std::vector<std::pair<std::optional<nlohmann::json>, bool>> cases = {
      {std::nullopt, false}, {false, false}, {true, true}, {"yes", false}};
  for (const auto& [stored, visible] : cases) {
    SCOPED_TRACE(stored ? stored->dump() : "absent");
    if (stored) {
      preferences.set(MainUiWindow::kDebugModeKey, *stored);
    } else {
      preferences.remove(MainUiWindow::kDebugModeKey);
    }
    MainUiWindow window(MainUiWindow::Options{});
    window.awakeFromNib();
    ASSERT_NE(window.debugMenu(), nullptr);
    EXPECT_EQ(window.debugMenu()->menuAction()->isVisible(), visible);
    EXPECT_EQ(window.debugMenu()->title(), "Debug");
  }
  // The preferences are shared by the process, so the key is removed lest later tests see the last
  // value.
  preferences.remove(MainUiWindow::kDebugModeKey);
}

// Three triggers cover three states: nothing there, a file in place of the parent folder, and a
// file in place of the folder itself. Just the first may reach openUrl, so the count stays at one.
TEST(MainUiWindowTest, TheDebugActionRecreatesTheConfigFolderAndOpensNothingForAFile) {
  const fs::path home = freshFolder("home");
  const fs::path config = home / ".config/zyvra";
  std::vector<QUrl> opened;
  MainUiWindow::Options options;
  options.homePath = [home] { return std::optional<fs::path>(home); };
  options.openUrl = [&opened](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  auto window = wokenWindow(options);

  window->configPathItem()->trigger();  // missing: made, then opened
  ASSERT_TRUE(fs::is_directory(config));
  EXPECT_TRUE(fs::is_empty(config));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(config.string())));

  fs::remove_all(home / ".config");
  std::ofstream(home / ".config");  // a plain file in the way of the folders
  // Creating the folders fails here because .config is a file, and the action returns before
  // opening anything.
  window->configPathItem()->trigger();
  fs::remove(home / ".config");
  fs::create_directories(home / ".config");
  std::ofstream(config) << "not a folder";
  // Now the path exists, so nothing is created, and the directory test turns it away. The file
  // must survive untouched.
  window->configPathItem()->trigger();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(config));
  fs::remove_all(home);
}

TEST(MainUiWindowTest, ACloseRequestIsLoggedByThePageAndHidesTheWindow) {
  PageLines lines;
  auto window = wokenWindow();
  window->show();
  ASSERT_TRUE(window->isVisible());
  // No key is down, so the close event hides the window at once instead of waiting for a release.
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(lines.count("onWindowClose"), 1);
  window->bringToFront();
  EXPECT_TRUE(window->isVisible());
}

TEST(MainUiWindowTest, CtrlWPressAndReleaseLogTwiceAndHideOnceTheKeyIsUp) {
  PageLines lines;
  auto window = wokenWindow();
  window->show();
  // The native window handle exists only once the window has been shown.
  QWindow* handle = window->windowHandle();
  ASSERT_NE(handle, nullptr);
  sendKey(handle, QEvent::KeyPress);
  EXPECT_EQ(lines.count("onWindowClose"), 1);
  EXPECT_TRUE(window->isVisible());  // so that it hears the release
  sendKey(handle, QEvent::KeyRelease);
  EXPECT_EQ(lines.count("onWindowClose"), 2);
  // The filter queues its hide to let the page hear the release first, so the result is awaited
  // rather than checked directly.
  EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
}

TEST(MainUiWindowTest, MinimiseRestoreAndUrlsReachThePage) {
  PageLines lines;
  auto window = wokenWindow();
  window->show();
  window->setWindowState(Qt::WindowMinimized);
  window->setWindowState(Qt::WindowNoState);
  window->receiveUrl("zyvraofficial://open");
  const std::vector<std::string> expected = {"onWindowMinimize", "onWindowRestore",
                                             "Url received: zyvraofficial://open)"};
  std::vector<std::string> seen;
  for (const auto& line : lines.lines) {
    // rfind with position 0 matches only at the start of the line. Lifecycle records are left out,
    // so the comparison covers the window and URL records in their order.
    if (line.rfind("didChangeAppLifecycleState", 0) != 0) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace zyvra::runner
