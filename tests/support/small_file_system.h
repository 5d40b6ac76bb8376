#pragma once
// A tmpfs of a few pages mounted on a test's directory, to play a full or read-only disk. The
// calling thread first moves into a private mount namespace (mount changes there never reach
// the machine's own mounts), so the store under test must run on that thread. Needs root;
// Linux-only test support.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace zundra::testing {

class SmallFileSystem {
 public:
  SmallFileSystem(std::string dir, size_t bytes) : dir_(std::move(dir)) {
    if (::unshare(CLONE_NEWNS) != 0) {
      problem_ = std::string("cannot make a private mount namespace (needs root): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      problem_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty when the file system is in place, else why not.
  const std::string& problem() const { return problem_; }

  // Writes `name` until the file system has no room left.
  void fill(const std::string& name) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  bool setReadOnly(bool readOnly) const {
    unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0;
  }

 private:
  std::string dir_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace zundra::testing
