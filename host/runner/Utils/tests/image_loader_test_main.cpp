// The icon loader's tests run offscreen in a QGuiApplication whose home and XDG folders are a
// fresh temporary folder, or the folder a parent test hands down in ZYVRA_TEST_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::filesystem::path home;
  const bool inherited = std::getenv("ZYVRA_TEST_HOME") != nullptr;
  if (inherited) {
    home = std::getenv("ZYVRA_TEST_HOME");
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("zyvra-image-" + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    home = pattern;
    ::setenv("ZYVRA_TEST_HOME", home.c_str(), 1);
  }
  const std::filesystem::path runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  int result = 0;
  {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  if (!inherited) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return result;
}
