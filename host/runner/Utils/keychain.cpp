/*
 * Stores and looks up text secrets through libsecret, whose synchronous calls can block for as
 * long as the Secret Service stays silent. Both operations therefore pass their work to one
 * helper, which runs it on a detached thread and waits a bounded time. Everything such a thread
 * needs is copied or shared into it, because it may outlast the call and the keychain object that
 * started it.
 */
#include "Utils/keychain.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace zyvra {
namespace {

// Static because callers receive a pointer to it. The entry with a null name ends the attribute
// list.
const SecretSchema* itemSchema() {
  // Matched by attributes alone, so that items stored by other tools are found as well.
  static const SecretSchema schema = {"com.zyvra.Keychain",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Owns one reference to the cancellable. It is held through a shared_ptr, so the unref comes when
// the last of caller and worker lets go; copying is deleted because a copy would unref twice.
struct CancellableRef {
  explicit CancellableRef(GCancellable* c) : cancellable(c) {}
  ~CancellableRef() { g_object_unref(cancellable); }
  CancellableRef(const CancellableRef&) = delete;
  CancellableRef& operator=(const CancellableRef&) = delete;
  GCancellable* cancellable;
};

// Runs the blocking call on a thread of its own and waits at most `timeout`; a late call is
// cancelled and left to end by itself, owning what it uses.
template <class T>
std::optional<T> bounded(std::chrono::milliseconds timeout,
                         std::function<std::optional<T>(GCancellable*)> call) {
  auto cancellable = std::make_shared<CancellableRef>(g_cancellable_new());
  auto result = std::make_shared<std::promise<std::optional<T>>>();
  auto future = result->get_future();
  // The promise is shared as well: a worker that finishes after the time-out still has somewhere
  // to put its result, which nobody reads then.
  std::thread([cancellable, result, call = std::move(call)] {
    result->set_value(call(cancellable->cancellable));
  }).detach();
  if (future.wait_for(timeout) != std::future_status::ready) {
    g_cancellable_cancel(cancellable->cancellable);
    return std::nullopt;
  }
  return future.get();
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

std::optional<std::string> SecretServiceKeychain::get(std::string_view key) {
  // The key is copied into a string, since the view's text may be gone while a late worker still
  // runs.
  return bounded<std::string>(
      timeout_,
      [service = service_,
       key = std::string(key)](GCancellable* cancel) -> std::optional<std::string> {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(itemSchema(), cancel, &error, "service",
                                                    service.c_str(), "key", key.c_str(), nullptr);
        if (error != nullptr) g_error_free(error);
        // A null secret covers both a failed lookup and a missing item, so the caller sees none in
        // either case.
        if (secret == nullptr) return std::nullopt;
        std::string value(secret);
        secret_password_free(secret);
        return value;
      });
}

bool SecretServiceKeychain::set(std::string_view value, std::string_view key) {
  auto stored =
      bounded<bool>(timeout_,
                    [service = service_, key = std::string(key),
                     value = std::string(value)](GCancellable* cancel) -> std::optional<bool> {
                      GError* error = nullptr;
                      // Every item of the key goes first, those that other programs stored without
                      // our schema's name as well: a store replaces only items with the very same
                      // attributes.
                      secret_password_clear_sync(itemSchema(), cancel, &error, "service",
                                                 service.c_str(), "key", key.c_str(), nullptr);
                      // The error is tested, not the return value: clearing also returns FALSE
                      // when there was nothing to remove, which is normal for a first store.
                      if (error != nullptr) {
                        g_error_free(error);
                        return false;
                      }
                      const std::string label = service + " " + key;
                      const gboolean ok = secret_password_store_sync(
                          itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                          cancel, &error, "service", service.c_str(), "key", key.c_str(), nullptr);
                      if (error != nullptr) g_error_free(error);
                      return ok != FALSE;
                    });
  // An empty optional means the time ran out, false means libsecret refused; both become false.
  return stored.value_or(false);
}

}  // namespace zyvra
