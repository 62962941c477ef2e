#include "dravik/profile/cache_file.hpp"

#include <mutex>

#include "common/utf8.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/profile/cache_store.hpp"

namespace tarvonic::profile {

namespace {

constexpr std::string_view kTarget = "dravik::profile::cache";
constexpr const char* kTree = "fakeip";
constexpr std::string_view kHostPrefix = "host:";
constexpr std::string_view kIpPrefix = "ip:";
constexpr std::size_t kMaxIpText = 15;

// LMDB allows one tree-opening transaction at a time in a process, and a handle stays valid until
// the store closes, so the tree is opened once per store and its handle kept.
std::mutex g_tree_mutex;
std::optional<MDB_dbi> g_tree;
std::uint64_t g_tree_generation = 0;

std::optional<MDB_dbi> open_tree(MDB_env* env) {
  std::lock_guard lock(g_tree_mutex);
  const auto generation = cache_store_generation();
  if (g_tree && g_tree_generation == generation) return g_tree;
  g_tree.reset();
  g_tree_generation = generation;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return std::nullopt;
  MDB_dbi dbi = 0;
  if (mdb_dbi_open(txn, kTree, MDB_CREATE, &dbi) != 0 || mdb_txn_commit(txn) != 0) {
    mdb_txn_abort(txn);
    return std::nullopt;
  }
  g_tree = dbi;
  return g_tree;
}

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

}  // namespace

Result<CacheFile> CacheFile::create() {
  MDB_env* env = cache_store();
  if (env == nullptr) return fail(ErrorKind::Other, "cachefile is not initialized");
  return CacheFile(env);
}

std::string CacheFile::host_key(std::string_view host) {
  return std::string(kHostPrefix) + std::string(host);
}

std::string CacheFile::ip_key(fakeip::Ipv4Addr ip) {
  return std::string(kIpPrefix) + ip.to_string();
}

std::optional<std::string> CacheFile::get(std::string_view key) const {
  auto tree = open_tree(env_);
  if (!tree) return std::nullopt;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
  MDB_val k = val(key);
  MDB_val v{};
  std::optional<std::string> out;
  if (mdb_get(txn, *tree, &k, &v) == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
  mdb_txn_abort(txn);
  return out;
}

Result<void> CacheFile::put(std::string_view key, std::string_view value) {
  auto tree = open_tree(env_);
  if (!tree) return {};
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc == 0) {
    MDB_val k = val(key);
    MDB_val v = val(value);
    rc = mdb_put(txn, *tree, &k, &v, 0);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    TV_WARN(kTarget, "[CacheFile] put fakeip to cache file failed: {}", mdb_strerror(rc));
    return fail(ErrorKind::Other, mdb_strerror(rc));
  }
  return {};
}

std::optional<fakeip::Ipv4Addr> CacheFile::get_by_host(std::string host) {
  auto value = get(host_key(host));
  if (!value || value->size() > kMaxIpText || !common::is_utf8(*value)) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address_v4(*value, ec);
  if (ec) return std::nullopt;
  return ip;
}

void CacheFile::put_by_host(std::string host, fakeip::Ipv4Addr ip) {
  (void)put(host_key(host), ip.to_string());
}

std::optional<std::string> CacheFile::get_by_ip(fakeip::Ipv4Addr ip) {
  auto value = get(ip_key(ip));
  if (!value || !common::is_utf8(*value)) return std::nullopt;
  return value;
}

void CacheFile::put_by_ip(fakeip::Ipv4Addr ip, std::string host) { (void)put(ip_key(ip), host); }

void CacheFile::del_by_ip(fakeip::Ipv4Addr ip) {
  // Read outside the transaction; without a name only the address's own entry goes, so the pair
  // of the empty name (the root) survives.
  std::optional<std::string> host = get(ip_key(ip));
  // The name's entry goes only while it still names this address: a name paired afresh
  // elsewhere (after a range change) keeps its new pair.
  if (host && get(host_key(*host)) != ip.to_string()) host.reset();
  auto tree = open_tree(env_);
  if (!tree) return;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc == 0) {
    std::string key = ip_key(ip);
    MDB_val k = val(key);
    rc = mdb_del(txn, *tree, &k, nullptr);
    if (rc == MDB_NOTFOUND) rc = 0;
    if (rc == 0 && host) {
      std::string hk = host_key(*host);
      MDB_val h = val(hk);
      rc = mdb_del(txn, *tree, &h, nullptr);
      if (rc == MDB_NOTFOUND) rc = 0;
    }
    // LMDB serialises writers, so a transaction never meets a conflict to retry.
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    TV_WARN(kTarget, "[CacheFile] delete fakeip pair to cache file failed: {}", mdb_strerror(rc));
  }
}

bool CacheFile::exist(fakeip::Ipv4Addr ip) { return get_by_ip(ip).has_value(); }

}  // namespace tarvonic::profile
