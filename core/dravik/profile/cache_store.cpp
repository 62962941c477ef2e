#include "dravik/profile/cache_store.hpp"

namespace tarvonic::profile {

Result<void> open_cache_store(const std::filesystem::path&) {
  return fail(ErrorKind::Unsupported, "not yet built");
}

MDB_env* cache_store() { return nullptr; }

}  // namespace tarvonic::profile
