// Linked into every test program: the program takes a lock directory of its own below the one
// the build gives its tests, so that test programs run side by side never queue on one
// another's named mutexes (a slow test elsewhere would cost them the lock's time-out). The
// processes a test starts inherit the directory and so share the test's mutexes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class OwnLockDirectory {
  public:
    OwnLockDirectory() {
        const char* base = std::getenv("VORKZEW_LOCK_DIR");
        if (base == nullptr || *base == '\0') return;
        const std::string dir = std::string(base) + "/test-" + std::to_string(owner_);
        if (mkdir(dir.c_str(), 01777) != 0 && !std::filesystem::is_directory(dir)) return;
        chmod(dir.c_str(), 01777);
        setenv("VORKZEW_LOCK_DIR", dir.c_str(), 1);
        dir_ = dir;
    }
    ~OwnLockDirectory() {
        // A child of fork() that ends normally runs this too: only the program that made the
        // directory takes it away.
        if (dir_.empty() || getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    OwnLockDirectory(const OwnLockDirectory&) = delete;
    OwnLockDirectory& operator=(const OwnLockDirectory&) = delete;

  private:
    const pid_t owner_ = getpid();
    std::string dir_;
};

const OwnLockDirectory ownLockDirectory;

}  // namespace
