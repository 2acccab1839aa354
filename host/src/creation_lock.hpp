#pragma once

// Creators of the virtual microphone on this machine (this program, another instance of it, the
// virtual-mic script, whichever backend each uses) take turns: each looks for the devices and
// creates what is missing while it holds this lock, a file lock on
// $XDG_RUNTIME_DIR/vornix-virtual-mic.lock (or /tmp). A holder that hangs is waited for a few
// seconds only. Taken on the caller's thread, never on an audio thread.

namespace vornix_host {

class CreationLock {
 public:
  CreationLock();
  ~CreationLock();
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vornix_host
