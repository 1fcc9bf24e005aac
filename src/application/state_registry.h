// State objects looked up by type, as the application framework keeps them. Each type is
// registered at most once and lives until the process ends.
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qx {

class StateRegistry {
 public:
  template <class T, class... Args>
  T& manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    assert(inserted && "a state type is registered once");
    if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return *std::static_pointer_cast<T>(it->second);
  }

  // For states that exist from start-up on; a missing one is a programming error.
  template <class T>
  T& get() {
    T* state = try_get<T>();
    assert(state && "state registered at start-up");
    return *state;
  }

  // For states that exist only once the tray and menus were built.
  template <class T>
  T* try_get() {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace qx
