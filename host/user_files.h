// The files that a user names on the demo programs' command lines, read so that a name cannot
// make a program hang or grow without bound.
//
// Reading (the pre-shared secret, the SRTP key): only a regular file is read (a directory, a
// FIFO or a device is refused before a byte is read, and opening never waits for a FIFO's
// writer), only when no other user may read or write it, and at most one byte more than the
// largest file the caller takes. A symbolic link is followed: what it names must pass the
// same checks, made on the file that was opened.
//
// Every refusal is one line that names the file. Linux only: the Windows build reads no such
// file (it has no TLS or RTP publisher).
#pragma once

#include <stddef.h>

#include <string>

namespace kelo_host {

// Reads the file at path into *bytes: a regular file of at most max_bytes bytes that only
// its owner may read or write. what names it in the error line ("secret file"). False with
// a one-line error, and *bytes unchanged.
bool ReadPrivateFile(const std::string& path,
                     const char* what,
                     size_t max_bytes,
                     std::string* bytes,
                     std::string* error);

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up: the caller closes it.
  int release();

 private:
  int fd_ = -1;
};

}  // namespace kelo_host
