#pragma once

// Network namespaces made by a test (root only). The outer test makes the namespace with veth v0
// at 10.9.0.2/24 (its peer v1 at 10.9.0.1 in a second namespace) and a default route via
// 10.9.0.1, metric 100; it then runs one disabled test of the same binary inside it, through
// `ip netns exec`, which also gives that run the namespace's own /sys. Both namespaces go when
// the object does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyvra::network_kit::testing {

inline constexpr const char* kV0Address = "10.9.0.2";
inline constexpr const char* kV1Address = "10.9.0.1";

// True in the run that the outer test starts inside the namespace.
bool insideTestNamespace();
// Empty when an outer test can make namespaces here, else why not (for the skip message).
std::string whyNoTestNamespace();

// Runs a program by argument vector with a bound; true when it exited with 0. On failure the
// program's output is added to `log`.
bool run(const std::vector<std::string>& argv, std::string* log = nullptr);

class TestNamespace {
 public:
  // `tag` names the test; the pid makes the names unique on the machine.
  explicit TestNamespace(const std::string& tag);
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  const std::string& name() const { return name_; }

  // Runs the test `suite.test` of this binary inside the namespace; true when it passed.
  // Its output lands in `output`.
  bool runInside(const std::string& test, std::string& output) const;

 private:
  std::string name_;
  std::string peer_;
  bool ok_ = false;
  std::string log_;
};

// The outer test's work: a fresh namespace tagged `tag`, and `test` run inside it.
::testing::AssertionResult passesInNewNamespace(const std::string& tag, const std::string& test);

// The outer test's work for a run in fresh network and mount namespaces (`unshare --net
// --mount`, mounts private): `test` of this binary runs there, where it may bind files of its
// own over /etc files and bring loopback up, its only link.
::testing::AssertionResult passesInPrivateNetworkAndMounts(const std::string& test);

// Inside such a run: binds a file holding `content` over `target` (root, own mount namespace).
// The file stays until the namespace goes.
bool bindOverFile(const std::string& content, const std::string& target, std::string* log);

// Makes tun device `name` held by the returned descriptor (-1 on failure); it goes with it.
int openTun(const std::string& name);

}  // namespace zyvra::network_kit::testing
