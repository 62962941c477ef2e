#pragma once

// A value that tells its listeners about every change. The first assignment always notifies; later
// ones only when the new value differs. Listeners run in order of registration over a copy of the
// list, so a listener may add listeners or assign other observables (or this one) while it runs.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace appcore::tools {

template <class T>
concept JsonComparable = requires(const T& a) {
  a.toJson();
};

// Entities have no operator==: their JSON form decides.
template <class T>
bool observableEqual(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else if constexpr (JsonComparable<T>) {
    return a.toJson() == b.toJson();
  } else {
    static_assert(JsonComparable<T>, "an observable value needs == or toJson()");
  }
}

template <class T>
bool observableEqual(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || observableEqual(*a, *b);
}

template <class T>
class Observable {
 public:
  using Listener = std::function<void(const T&)>;
  using ListenerId = std::uint64_t;

  // No value until the first assignment; reading before then is a programming error.
  Observable() = default;
  // Holds `initial`, yet still counts as never assigned: the first assignment notifies.
  explicit Observable(T initial) : value_(std::move(initial)) {}

  bool hasValue() const { return value_.has_value(); }
  const T& value() const {
    if (!value_) throw std::logic_error("observable read before its first assignment");
    return *value_;
  }

  void set(T next) {
    if (assigned_ && value_ && observableEqual(*value_, next)) return;
    assigned_ = true;
    value_ = std::move(next);
    const T current = *value_;  // a listener may assign again; each hears its own value
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) {
      if (isListening(id)) listener(current);
    }
  }
  Observable& operator=(T next) {
    set(std::move(next));
    return *this;
  }

  // Changes the held value in place without telling anyone.
  template <class F>
  void modifySilently(F&& change) {
    if (!value_) throw std::logic_error("observable changed before its first assignment");
    std::forward<F>(change)(*value_);
  }

  ListenerId listen(Listener listener) {
    const ListenerId id = ++nextId_;
    listeners_.emplace_back(id, std::move(listener));
    return id;
  }
  void removeListener(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  bool isListening(ListenerId id) const {
    for (const auto& entry : listeners_) {
      if (entry.first == id) return true;
    }
    return false;
  }

  std::optional<T> value_;
  bool assigned_ = false;
  std::vector<std::pair<ListenerId, Listener>> listeners_;
  ListenerId nextId_ = 0;
};

}  // namespace appcore::tools
