#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/NamedMutex.h"

namespace platform {

namespace {

// Event files share the lock directory with the mutexes under a prefix of their own.
std::string EventFileName(const std::string& name) { return "event:" + name; }

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
    const int fd = OpenLockFile(EventFileName(name));
    if (fd < 0) return nullptr;
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<NamedEvent>(new NamedEvent(fd));
}

bool NamedEvent::Exists(const std::string& name) {
    const int fd = OpenLockFile(EventFileName(name));
    if (fd < 0) return false;
    // A handle anywhere holds a shared lock, which a write lock would conflict with.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

NamedEvent::~NamedEvent() { close(fd_); }

}  // namespace platform
