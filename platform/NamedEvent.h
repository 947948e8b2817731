#pragma once

#include <memory>
#include <string>

namespace platform {

// A named event as the module uses it between processes: it exists while some handle of it is
// open. A handle holds a shared lock on the event's file in the lock directory; the lock goes
// with the handle, or with the process that dies holding it.
class NamedEvent {
  public:
    // Creates (or opens) the event; null when its file cannot be had.
    static std::unique_ptr<NamedEvent> Create(const std::string& name);
    // Whether any handle of the event is open, in this process or another.
    static bool Exists(const std::string& name);

    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

  private:
    explicit NamedEvent(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace platform
