#pragma once

// The property listeners registered on an audio system, and their notification. Backends keep
// one registry each. Removal waits for a notification in progress, so a listener is never called
// after `remove` has returned; listeners run outside the registry's lock and may call the system.

#include <cstddef>
#include <mutex>
#include <vector>

#include "vornix/host/hal.hpp"

namespace vornix_host {

class PropertyListeners {
 public:
  // Fails with kIllegalOperation for a null listener.
  Status add(ObjectId object, Selector selector, PropertyListenerProc listener, void* client_data);
  // Fails with kIllegalOperation when the listener is not registered.
  Status remove(ObjectId object, Selector selector, PropertyListenerProc listener,
                void* client_data);
  // Calls every listener of `selector` on `object` (on every object for kUnknownObject, as when
  // the whole system went away), each with its own object.
  void notify(AudioSystem& system, ObjectId object, Selector selector);
  std::size_t size() const;

 private:
  struct Entry {
    ObjectId object = kUnknownObject;
    Selector selector = 0;
    PropertyListenerProc proc = nullptr;
    void* client_data = nullptr;
  };

  mutable std::mutex mutex_;  // guards `entries_`
  std::mutex dispatch_;       // held while listeners run
  std::vector<Entry> entries_;
};

}  // namespace vornix_host
