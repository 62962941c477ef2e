#include "dravik/profile/cache_file.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "dravik/fakeip/fake_ip_pool.hpp"
#include "dravik/profile/cache_store.hpp"

namespace tarvonic::profile {
namespace {

using fakeip::Ipv4Addr;
namespace fs = std::filesystem;

Ipv4Addr ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

// The store is opened once per process, so each "run of the core" is a child process; the child's
// checks report through its exit status (0 passes, otherwise the number of the failed check).
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(body());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tarvonic-cache-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(CacheFileTest, PairsSurviveARestartAndDeleteRemovesBoth) {
  ASSERT_EQ(in_child([&] {
              if (!open_cache_store(dir)) return 1;
              auto file = CacheFile::create();
              if (!file) return 2;
              file->put_by_ip(ip("198.18.0.5"), "a.example");
              file->put_by_host("a.example", ip("198.18.0.5"));
              return 0;
            }),
            0);
  ASSERT_EQ(in_child([&] {
              if (!open_cache_store(dir)) return 1;
              auto file = CacheFile::create();
              if (!file) return 2;
              if (file->get_by_host("a.example") != ip("198.18.0.5")) return 3;
              if (file->get_by_ip(ip("198.18.0.5")) != "a.example") return 4;
              if (!file->exist(ip("198.18.0.5"))) return 5;
              file->del_by_ip(ip("198.18.0.5"));
              if (file->get_by_host("a.example") || file->get_by_ip(ip("198.18.0.5"))) return 6;
              if (file->exist(ip("198.18.0.5"))) return 7;
              return 0;
            }),
            0);
}

TEST_F(CacheFileTest, NamesThatLookLikeAddressesStayApart) {
  EXPECT_EQ(in_child([&] {
              if (!open_cache_store(dir)) return 1;
              auto file = CacheFile::create();
              if (!file) return 2;
              file->put_by_ip(ip("198.18.0.5"), "a.example");
              file->put_by_host("a.example", ip("198.18.0.5"));
              // A queried name that reads as the address of another pair.
              file->put_by_ip(ip("198.18.0.6"), "198.18.0.5");
              file->put_by_host("198.18.0.5", ip("198.18.0.6"));
              if (file->get_by_ip(ip("198.18.0.5")) != "a.example") return 3;
              if (file->get_by_host("198.18.0.5") != ip("198.18.0.6")) return 4;
              // Deleting an address without a pair leaves the root name's pair alone.
              file->put_by_ip(ip("198.18.0.7"), "");
              file->put_by_host("", ip("198.18.0.7"));
              file->del_by_ip(ip("198.18.0.9"));
              if (file->get_by_host("") != ip("198.18.0.7")) return 5;
              // Re-pairing a name replaces its address; the old address keeps its entry.
              file->put_by_host("a.example", ip("198.18.0.8"));
              if (file->get_by_host("a.example") != ip("198.18.0.8")) return 6;
              if (file->get_by_ip(ip("198.18.0.5")) != "a.example") return 7;
              // Values that are not addresses, or not UTF-8, read as none.
              if (!file->put(CacheFile::host_key("bad"), "198.18.0.100000")) return 8;
              if (file->get_by_host("bad")) return 9;
              if (!file->put(CacheFile::ip_key(ip("198.18.0.10")), "\xff\xfe")) return 10;
              if (file->get_by_ip(ip("198.18.0.10")) || file->exist(ip("198.18.0.10"))) return 11;
              return 0;
            }),
            0);
}

TEST_F(CacheFileTest, PoolOnTheCacheFilePairsNamesAfreshAfterARangeChange) {
  auto first = in_child([&] {
    if (!open_cache_store(dir)) return 1;
    auto pool =
        fakeip::FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("10.0.0.0/24"), true);
    if (!pool) return 2;
    if (pool->lookup("old.example") != ip("10.0.0.2")) return 3;
    if (pool->lookup("b.example") != ip("10.0.0.3")) return 4;
    return 0;
  });
  ASSERT_EQ(first, 0);
  EXPECT_EQ(in_child([&] {
              if (!open_cache_store(dir)) return 1;
              auto pool = fakeip::FakeIpPool::create(2048, nullptr,
                                                     *net::parse_ipv4_net("198.18.0.0/16"), true);
              if (!pool) return 2;
              // The old pair lies outside the new range: the name gets an address of this one,
              // and keeps it.
              if (pool->lookup("old.example") != ip("198.18.0.2")) return 3;
              if (pool->lookup("old.example") != ip("198.18.0.2")) return 4;
              if (pool->store().get_by_ip(ip("198.18.0.2")) != "old.example") return 5;
              auto again = fakeip::FakeIpPool::create(16, nullptr,
                                                      *net::parse_ipv4_net("10.0.0.0/24"), true);
              if (!again) return 6;
              // Restarted pools search from the start again and skip addresses still paired.
              if (again->lookup("c.example") != ip("10.0.0.4")) return 7;
              if (again->lookup("b.example") != ip("10.0.0.3")) return 8;
              // Freeing the stale address spares the name's new pair.
              again->store().del_by_ip(ip("10.0.0.2"));
              if (again->store().exist(ip("10.0.0.2"))) return 9;
              if (again->store().get_by_host("old.example") != ip("198.18.0.2")) return 10;
              return 0;
            }),
            0);
}

TEST_F(CacheFileTest, FullPoolOnTheCacheFileGoesStraightToReuse) {
  EXPECT_EQ(in_child([&] {
              if (!open_cache_store(dir)) return 1;
              auto pool = fakeip::FakeIpPool::create(2048, nullptr,
                                                     *net::parse_ipv4_net("10.0.0.0/29"), true);
              if (!pool) return 2;
              for (const char* n : {"a", "b", "c", "d", "e"}) pool->lookup(n);  // .2 to .6
              // This scan finds the pool full and reuses the address after the last one.
              if (pool->lookup("f") != ip("10.0.0.2")) return 3;
              if (pool->store().get_by_host("a")) return 4;
              // Freed behind the pool's back: a scan would find it, a full pool does not look.
              auto other = CacheFile::create();
              if (!other) return 5;
              other->del_by_ip(ip("10.0.0.5"));
              if (pool->lookup("g") != ip("10.0.0.3")) return 6;
              if (pool->lookup("h") != ip("10.0.0.4")) return 7;
              if (pool->lookup("f") != ip("10.0.0.2")) return 8;  // known names are unchanged
              return 0;
            }),
            0);
}

TEST(CacheFileNoStoreTest, RefusedWithoutTheStore) {
  auto r = CacheFile::create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cachefile is not initialized");
}

}  // namespace
}  // namespace tarvonic::profile
