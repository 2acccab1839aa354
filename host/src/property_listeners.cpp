/*
 * Keeps a mutex-guarded list of property listeners, each stored as an object, selector, procedure
 * and client data. add appends an entry, and remove deletes the first entry that matches all four
 * fields. notify copies the matching entries under the lock and then calls them with the lock
 * released. Both notify and remove also hold dispatch_, so a remove waits until any notify that is
 * calling listeners has finished.
 */
#include "vornix/host/property_listeners.hpp"

#include <algorithm>

namespace vornix_host {

Status PropertyListeners::add(ObjectId object, Selector selector, PropertyListenerProc listener,
                              void* client_data) {
  // A null listener is refused. Duplicates are not checked: the same four values added twice are
  // stored twice and are called twice on each notify.
  if (listener == nullptr) return status::kIllegalOperation;
  std::lock_guard hold(mutex_);
  entries_.push_back({object, selector, listener, client_data});
  return status::kOk;
}

Status PropertyListeners::remove(ObjectId object, Selector selector, PropertyListenerProc listener,
                                 void* client_data) {
  // dispatch_ is taken first, so this waits for any notify that is calling listeners; once remove
  // returns, that notify can no longer call the removed listener.
  std::lock_guard dispatch(dispatch_);
  std::lock_guard hold(mutex_);
  auto found = std::ranges::find_if(entries_, [&](const Entry& entry) {
    return entry.object == object && entry.selector == selector && entry.proc == listener &&
           entry.client_data == client_data;
  });
  // Only the first match goes, so an entry added twice needs two removes; no match gives
  // kIllegalOperation.
  if (found == entries_.end()) return status::kIllegalOperation;
  entries_.erase(found);
  return status::kOk;
}

void PropertyListeners::notify(AudioSystem& system, ObjectId object, Selector selector) {
  std::lock_guard dispatch(dispatch_);
  std::vector<Entry> targets;
  {
    // Only the copy is made under mutex_, so a listener can call add or size without blocking on
    // it.
    std::lock_guard hold(mutex_);
    for (const Entry& entry : entries_) {
      // kUnknownObject matches every registered object. Each listener is then called with its own
      // registered object, not with the unknown one.
      if ((entry.object == object || object == kUnknownObject) && entry.selector == selector) {
        targets.push_back(entry);
      }
    }
  }
  // Each listener receives a one-element address array, made from the selector alone.
  const PropertyAddress address{selector};
  for (const Entry& entry : targets)
    entry.proc(system, entry.object, 1, &address, entry.client_data);
}

std::size_t PropertyListeners::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace vornix_host
