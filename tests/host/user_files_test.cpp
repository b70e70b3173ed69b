// The files a user names on the command lines: the secret and the SRTP key are read only from
// small private regular files, without waiting on what they name; the recording and the
// screenshot are created new and private, never through a link.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sender/rtp_publisher.h"
#include "transport/link.h"
#include "viewer/png_writer.h"
#include "viewer/recorder.h"

namespace kelo_host {
namespace {

// A private folder of the test, removed with what it holds.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/kse-files-XXXXXX";
    if (mkdtemp(name) != nullptr)
      path_ = name;
  }
  ~Folder() {
    const std::string command = "rm -rf '" + path_ + "'";
    (void)!system(command.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0)
    return false;
  const bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
  return fchmod(fd, mode) == 0 && close(fd) == 0 && ok;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes this thread has read through system calls so far (the kernel's own count).
long long BytesReadByThisThread() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  long long value = -1;
  while (in >> key >> value) {
    if (key == "rchar:")
      return value;
  }
  return -1;
}

// Runs the load on a thread of its own and waits at most 5 s for it: a loader that waits on a
// FIFO fails the test instead of hanging it. unblock ends such a wait afterwards.
template <typename Load>
bool FinishesInTime(Load load, const std::function<void()>& unblock) {
  std::future<void> done = std::async(std::launch::async, load);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
    return true;
  unblock();
  done.wait();
  return false;
}

// Opens the write end of a FIFO without waiting and closes it: a reader that waits for a
// writer, or reads, gets to its end.
void OpenAndCloseWriter(const std::string& fifo) {
  for (int i = 0; i < 100; ++i) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(UserFiles, SecretsComeOnlyFromSmallPrivateRegularFiles) {
  Folder dir;
  ASSERT_TRUE(dir.ok());
  const std::string secret = "0123456789abcdef";
  ASSERT_TRUE(WriteFile(dir / "valid", secret + "\n", 0600));
  ASSERT_TRUE(WriteFile(dir / "group-readable", secret, 0640));
  // The largest file taken: a secret of 4096 bytes and CR LF; one byte more is refused.
  ASSERT_TRUE(WriteFile(dir / "largest", std::string(4096, 'k') + "\r\n", 0600));
  ASSERT_TRUE(WriteFile(dir / "one-more", std::string(4096, 'k') + "\r\n\n", 0600));
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "valid").c_str(), (dir / "link-to-valid").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "link-to-zero").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string secret;  // empty: refused with error
    const char* error;
  } cases[] = {
      {"a valid file", dir / "valid", secret, ""},
      {"a link to a valid file", dir / "link-to-valid", secret, ""},
      {"the largest valid file", dir / "largest", std::string(4096, 'k'), ""},
      {"one byte more", dir / "one-more", "", "is larger than 4098 bytes"},
      {"group-readable", dir / "group-readable", "", "is open to other users"},
      {"a directory", dir / "folder", "", "is a directory, not a regular file"},
      {"a FIFO without a writer", dir / "fifo", "", "is a FIFO, not a regular file"},
      {"a character device", "/dev/zero", "", "is a character device, not a regular file"},
      {"a link to a character device", dir / "link-to-zero", "",
       "is a character device, not a regular file"},
      {"a missing file", dir / "missing", "", "cannot read the secret file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Secret loaded;
    std::string error;
    bool ok = false;
    ASSERT_TRUE(FinishesInTime([&] { ok = loaded.Load(c.path, &error); },
                               [&] { OpenAndCloseWriter(c.path); }))
        << "the load waited on " << c.path;
    EXPECT_EQ(ok, !c.secret.empty()) << error;
    if (ok) {
      EXPECT_EQ(loaded.bytes(), c.secret);
      continue;
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(loaded.empty());
  }
}

TEST(UserFiles, AFifoWithAWriterIsRefusedUnread) {
  // A writer that keeps the FIFO full: a loader that reads it would grow without end.
  Folder dir;
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // A write after the reader has gone fails instead of ending the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = open(fifo.c_str(), O_WRONLY);  // waits for a reader
    if (fd < 0)
      return;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::vector<char> block(65536, 'x');
    while (!stop) {
      if (write(fd, block.data(), block.size()) < 0 && errno != EAGAIN)
        break;  // the reader has gone
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });
  Secret loaded;
  std::string error;
  bool ok = true;
  const bool in_time =
      FinishesInTime([&] { ok = loaded.Load(fifo, &error); }, [&] { stop = true; });
  stop = true;
  // The writer waits for a reader when the loader never opened the FIFO: give it one.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0)
    close(reader);
  EXPECT_TRUE(in_time) << "the load kept reading the FIFO";
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("is a FIFO, not a regular file"), std::string::npos) << error;
}

TEST(UserFiles, ALargeFileIsRefusedAfterAtMostOneByteBeyondTheLimit) {
  Folder dir;
  ASSERT_TRUE(dir.ok());
  // 100 MB that take no disk: a file of holes.
  const std::string large = dir / "large";
  const int fd = open(large.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
  close(fd);
  const long long before = BytesReadByThisThread();
  ASSERT_GE(before, 0);
  Secret loaded;
  std::string error;
  EXPECT_FALSE(loaded.Load(large, &error));
  const long long read = BytesReadByThisThread() - before;
  EXPECT_NE(error.find("is larger than 4098 bytes"), std::string::npos) << error;
  // What the loader may read (4099 bytes) and the kernel's count file itself, far from 100 MB.
  EXPECT_LT(read, 64 * 1024) << read << " bytes read";
}

TEST(UserFiles, TheSrtpKeyComesThroughTheSameLoader) {
  Folder dir;
  ASSERT_TRUE(dir.ok());
  // The base64 of 30 zero bytes.
  ASSERT_TRUE(WriteFile(dir / "key", std::string(40, 'A') + "\n", 0600));
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string key, error;
  ASSERT_TRUE(RtpPublisher::LoadKey(dir / "key", &key, &error)) << error;
  EXPECT_EQ(key, std::string(30, '\0'));
  const struct {
    std::string path;
    const char* error;
  } refused[] = {{dir / "folder", "is a directory, not a regular file"},
                 {dir / "fifo", "is a FIFO, not a regular file"},
                 {"/dev/zero", "is a character device, not a regular file"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    bool ok = true;
    ASSERT_TRUE(FinishesInTime([&] { ok = RtpPublisher::LoadKey(c.path, &key, &error); },
                               [&] { OpenAndCloseWriter(c.path); }));
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The two files kelo-view writes, each through its own writer.
struct Writer {
  const char* name;
  const char* what;  // as the error lines name it
  bool (*write)(const std::string& path, ExistingFile existing, std::string* error);
};

bool WriteRecording(const std::string& path, ExistingFile existing, std::string* error) {
  Recorder recorder;
  return recorder.Open(path, existing, error) && recorder.Close(error);
}

bool WriteScreenshot(const std::string& path, ExistingFile existing, std::string* error) {
  const std::vector<uint8_t> rgb(16 * 8 * 3, 200);
  return WritePng(path, existing, 16, 8, rgb.data(), error);
}

const Writer kWriters[] = {{"recording", "recording", &WriteRecording},
                           {"screenshot", "screenshot", &WriteScreenshot}};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(UserFiles, OutputFilesAreNewAndPrivateWhateverTheUmask) {
  for (const Writer& w : kWriters) {
    for (const mode_t mask : {0000, 0022, 0077, 0277}) {
      SCOPED_TRACE(std::string(w.name) + " umask " + std::to_string(mask));
      Folder dir;
      ASSERT_TRUE(dir.ok());
      const std::string path = dir / "out.mp4";
      const mode_t old_mask = umask(mask);
      std::string error;
      const bool ok = w.write(path, ExistingFile::kRefuse, &error);
      umask(old_mask);
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(ModeOf(path), S_IFREG | 0600);
    }
  }
}

TEST(UserFiles, ExistingNamesAndLinksAreRefusedAndLeftAsTheyWere) {
  for (const Writer& w : kWriters) {
    Folder dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteFile(dir / "existing.mp4", "keep", 0644));
    ASSERT_TRUE(WriteFile(dir / "elsewhere", "someone else's", 0644));
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link.mp4").c_str()), 0);
    ASSERT_EQ(symlink((dir / "not-there").c_str(), (dir / "dangling.mp4").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "folder.mp4").c_str(), 0700), 0);
    struct Case {
      std::string name;
      ExistingFile existing;
      std::string error;
    } cases[] = {
        {"existing.mp4", ExistingFile::kRefuse, "exists (give --replace to replace it)"},
        {"link.mp4", ExistingFile::kRefuse, "is a symbolic link"},
        {"link.mp4", ExistingFile::kReplace, "is a symbolic link"},
        {"dangling.mp4", ExistingFile::kRefuse, "is a symbolic link"},
        {"dangling.mp4", ExistingFile::kReplace, "is a symbolic link"},
        {"folder.mp4", ExistingFile::kReplace, "exists and is a directory, not a regular file"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " to " + c.name +
                   (c.existing == ExistingFile::kReplace ? " with --replace" : ""));
      std::string error;
      EXPECT_FALSE(w.write(dir / c.name, c.existing, &error));
      EXPECT_NE(error.find("the " + std::string(w.what) + " " + (dir / c.name) + " " + c.error),
                std::string::npos)
          << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // Nothing was written, through a link or in place.
    EXPECT_EQ(ReadWhole(dir / "existing.mp4"), "keep");
    EXPECT_EQ(ReadWhole(dir / "elsewhere"), "someone else's");
    EXPECT_EQ(ModeOf(dir / "elsewhere"), S_IFREG | 0644);
    EXPECT_TRUE(S_ISLNK(ModeOf(dir / "link.mp4")));
    EXPECT_TRUE(S_ISLNK(ModeOf(dir / "dangling.mp4")));
    EXPECT_EQ(ModeOf(dir / "not-there"), 0u);
  }
}

TEST(UserFiles, ReplacingPutsANewPrivateFileInThePlaceOfTheOld) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    Folder dir;
    ASSERT_TRUE(dir.ok());
    // A second name of the old file sees it unchanged: it was replaced, not written into.
    ASSERT_TRUE(WriteFile(dir / "old.mp4", "keep", 0644));
    ASSERT_EQ(link((dir / "old.mp4").c_str(), (dir / "other-name").c_str()), 0);
    std::string error;
    ASSERT_TRUE(w.write(dir / "old.mp4", ExistingFile::kReplace, &error)) << error;
    EXPECT_EQ(ModeOf(dir / "old.mp4"), S_IFREG | 0600);
    EXPECT_NE(ReadWhole(dir / "old.mp4"), "keep");
    EXPECT_EQ(ReadWhole(dir / "other-name"), "keep");
    EXPECT_EQ(ModeOf(dir / "other-name"), S_IFREG | 0644);
  }
}

}  // namespace
}  // namespace kelo_host
