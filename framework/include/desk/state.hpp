#pragma once
// Application state looked up by its type. The registry is shared by the UI thread and the
// runtime's workers, so it guards itself; the values it hands out live as long as the registry.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace desk {

class StateRegistry {
 public:
  // Registers `value` under its type. A type that is already registered keeps its first value;
  // the new one is dropped and false is returned.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::move(value));
    return true;
  }

  // Like manage(), constructing the value in place (for types that cannot move, such as locks).
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }

  // The registered value, or nullptr when none is.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The registered value. Asking for a type nobody registered is a programming error.
  template <class T>
  T& get() const {
    if (T* value = try_get<T>()) return *value;
    std::fprintf(stderr, "fatal: state of type %s is not managed\n", typeid(T).name());
    std::abort();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace desk
