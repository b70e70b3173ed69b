// The files that a user names on the demo programs' command lines, read and written so that a
// name cannot make a program hang, grow without bound, write through a link or leave a
// private picture readable by others.
//
// Reading (the pre-shared secret, the SRTP key): only a regular file is read (a directory, a
// FIFO or a device is refused before a byte is read, and opening never waits for a FIFO's
// writer), only when no other user may read or write it, and at most one byte more than the
// largest file the caller takes. A symbolic link is followed: what it names must pass the
// same checks, made on the file that was opened.
//
// Writing (the recording, the screenshot): the file is created new, mode 0600 whatever the
// umask, never through a symbolic link. A name that exists is refused, unless the caller asks
// to replace it: then a regular file of that name is removed and a new one created in its
// place; a symbolic link, a directory or anything else that is not a regular file is refused
// even so, and a name that reappears between the two steps is refused, not followed.
//
// Every refusal is one line that names the file. Linux only: the Windows build reads and
// writes no such file (it has no TLS, recorder, PNG writer or RTP publisher).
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

// What CreatePrivateFile does when the name exists.
enum class ExistingFile {
  kRefuse,
  kReplace,  // a regular file is replaced by a new one; anything else is refused
};

// The option that lets a program replace its output files, for the error lines.
inline constexpr char kReplaceOption[] = "--replace";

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

// Whether path could be created by CreatePrivateFile now: it does not exist, or it is a
// regular file and existing says to replace it. Lets a program refuse a name at its start
// for a file it writes only at its end; CreatePrivateFile checks again. False with a
// one-line error; what names the file ("recording").
bool MayCreatePrivateFile(const std::string& path,
                          ExistingFile existing,
                          const char* what,
                          std::string* error);

// Creates path for writing as described above. An invalid descriptor with a one-line error
// when it cannot.
FileDescriptor CreatePrivateFile(const std::string& path,
                                 ExistingFile existing,
                                 const char* what,
                                 std::string* error);

}  // namespace kelo_host
