#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

ReadFileResult ReadOpened(int fd, size_t maxSize, WipedBytes& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ReadFileResult::Failed;
    if (!S_ISREG(st.st_mode)) return ReadFileResult::NotAFile;
    if (st.st_size <= 0) return ReadFileResult::Empty;
    if (static_cast<unsigned long long>(st.st_size) > maxSize) return ReadFileResult::TooLarge;

    out.assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadFileResult::Failed;
        done += static_cast<size_t>(n);
    }
    return ReadFileResult::Read;
}

void Discard(WipedBytes& out) {
    if (!out.empty()) explicit_bzero(out.data(), out.size());
    out.clear();
}

}  // namespace

ReadFileResult ReadBoundedFile(const std::string& path, size_t maxSize,
                               WipedBytes& out) {
    Discard(out);
    if (path.empty()) return ReadFileResult::Absent;
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ReadFileResult::Absent
                                                     : ReadFileResult::Failed;
    }
    const ReadFileResult result = ReadOpened(fd.get(), maxSize, out);
    if (result != ReadFileResult::Read) Discard(out);
    return result;
}

}  // namespace platform
