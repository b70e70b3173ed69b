#include "system/user_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo_host {
namespace {

// What a file that is not a regular one is, for the error lines.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a regular file";
}

std::string Named(const char* what, const std::string& path) {
  return std::string(what) + " " + path;
}

// Reads until length bytes arrived or the file ended; the bytes read, or -1 (errno set).
ssize_t ReadUpTo(int fd, char* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = read(fd, data + got, length - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool ReadPrivateFile(const std::string& path,
                     const char* what,
                     size_t max_bytes,
                     std::string* bytes,
                     std::string* error) {
  // Non-blocking, so that a FIFO without a writer does not hold the open; no terminal becomes
  // the program's own. Nothing is read before fstat says what the file is.
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = "cannot read the " + Named(what, path) + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *error = "cannot read the " + Named(what, path) + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the " + Named(what, path) + " is " + KindOf(st.st_mode) + ", not a regular file";
    return false;
  }
  // As ssh does with its keys: a secret that others can read is no secret.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = "the " + Named(what, path) + " is open to other users (chmod 600 " + path + ")";
    return false;
  }
  const std::string too_large =
      "the " + Named(what, path) + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
    *error = too_large;
    return false;
  }
  // One byte beyond the largest size tells a file that grew, or whose size the system does
  // not report, from one that fits.
  std::string read_bytes(max_bytes + 1, '\0');
  const ssize_t got = ReadUpTo(fd.get(), read_bytes.data(), read_bytes.size());
  if (got < 0) {
    *error = "cannot read the " + Named(what, path) + ": " + strerror(errno);
    return false;
  }
  if (static_cast<size_t>(got) > max_bytes) {
    *error = too_large;
    return false;
  }
  read_bytes.resize(static_cast<size_t>(got));
  *bytes = std::move(read_bytes);
  return true;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool MayCreatePrivateFile(const std::string& path,
                          ExistingFile existing,
                          const char* what,
                          std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return true;
    *error = "cannot create the " + Named(what, path) + ": " + strerror(errno);
    return false;
  }
  // A link is neither written through (the fault: it may name anybody's file) nor replaced
  // (it may be the user's own redirection, which a replacement would silently undo).
  if (S_ISLNK(st.st_mode)) {
    *error = "the " + Named(what, path) +
             " is a symbolic link: nothing is written through it (remove it first)";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the " + Named(what, path) + " exists and is " + KindOf(st.st_mode) +
             ", not a regular file";
    return false;
  }
  if (existing != ExistingFile::kReplace) {
    *error = "the " + Named(what, path) + " exists (give " + kReplaceOption + " to replace it)";
    return false;
  }
  return true;
}

FileDescriptor CreatePrivateFile(const std::string& path,
                                 ExistingFile existing,
                                 const char* what,
                                 std::string* error) {
  // O_EXCL: a new file or nothing; with it the last component is never followed, and
  // O_NOFOLLOW says so once more.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  FileDescriptor fd(open(path.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == EEXIST) {
    if (!MayCreatePrivateFile(path, existing, what, error))
      return FileDescriptor();
    // A regular file, to be replaced: its name goes (never what a link names: unlink does not
    // follow), and the new file must be created afresh; a name that reappears in between
    // (another program's file or link) fails O_EXCL again and is refused.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot replace the " + Named(what, path) + ": " + strerror(errno);
      return FileDescriptor();
    }
    fd = FileDescriptor(open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) {
    *error = "cannot create the " + Named(what, path) + ": " + strerror(errno);
    return FileDescriptor();
  }
  // The umask may only have taken bits away; the owner must be able to read and write, and
  // nobody else anything.
  if (fchmod(fd.get(), 0600) != 0) {
    *error = "cannot create the " + Named(what, path) + ": " + strerror(errno);
    return FileDescriptor();
  }
  return fd;
}

}  // namespace kelo_host
