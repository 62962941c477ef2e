#pragma once

#include <lmdb.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "dravik/fakeip/fake_ip_store.hpp"

namespace tarvonic::profile {

// Fake-IP pairs in the tree "fakeip" of the process-wide store, kept across restarts. Names and
// addresses are keyed under distinct prefixes ("host:" and "ip:"), so a name that reads like an
// address cannot overwrite an address's entry.
class CacheFile : public fakeip::FakeIpStore {
 public:
  // Fails with "cachefile is not initialized" when the store was never opened in this process.
  static Result<CacheFile> create();

  // Raw access to the tree; a tree that cannot be opened reads as empty and ignores writes.
  std::optional<std::string> get(std::string_view key) const;
  Result<void> put(std::string_view key, std::string_view value);

  std::optional<fakeip::Ipv4Addr> get_by_host(std::string host) override;
  void put_by_host(std::string host, fakeip::Ipv4Addr ip) override;
  std::optional<std::string> get_by_ip(fakeip::Ipv4Addr ip) override;
  void put_by_ip(fakeip::Ipv4Addr ip, std::string host) override;
  void del_by_ip(fakeip::Ipv4Addr ip) override;
  bool exist(fakeip::Ipv4Addr ip) override;

  static std::string host_key(std::string_view host);
  static std::string ip_key(fakeip::Ipv4Addr ip);

 private:
  explicit CacheFile(MDB_env* env) : env_(env) {}

  MDB_env* env_;
};

}  // namespace tarvonic::profile
