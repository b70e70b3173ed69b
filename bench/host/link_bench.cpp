// What the TLS link of the demo programs costs per frame: one message of a frame's size sent
// through a Link to a reader thread that takes it through a Link of its own, plain and TLS
// 1.3 (AES-GCM with the pre-shared secret). Process CPU time counts both ends: the sender's
// encryption and the viewer's decryption. Sizes: an average frame of the 1080p demo (about
// 8 KB at 1 Mbit/s and 15 frames/s) and a key frame (about 110 KB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/link.h"
#include "transport/wire.h"

namespace kelo_host {
namespace {

struct LinkPair {
  std::unique_ptr<Link> sender, viewer;
  Secret secret;

  explicit LinkPair(bool tls) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return;
    if (tls) {
      char path[] = "/tmp/kse-bench-secret-XXXXXX";
      const int fd = mkstemp(path);
      const char key[] = "a benchmark secret of some length";
      if (fd < 0 || write(fd, key, sizeof(key) - 1) != sizeof(key) - 1)
        return;
      close(fd);
      std::string error;
      secret.Load(path, &error);
      unlink(path);
    }
    sender = Link::Create(fds[0], true, &secret);
    viewer = Link::Create(fds[1], false, &secret);
    std::string e1, e2;
    std::thread t([&] { sender->Handshake(5000, &e1); });
    viewer->Handshake(5000, &e2);
    t.join();
  }
};

void BM_SendFrame(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  LinkPair pair(tls);
  if (pair.sender == nullptr) {
    state.SkipWithError("no link");
    return;
  }
  std::vector<uint8_t> frame(size);
  for (size_t i = 0; i < size; ++i)
    frame[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  const auto message = EncodeMessage(1, 0, frame.data(), static_cast<uint32_t>(frame.size()));
  // The viewer's side takes whole messages, as kelo-view does.
  std::thread reader([&] {
    Message m;
    std::string error;
    while (ReadMessage(*pair.viewer, {kMaxSenderMessage, -1, 5000}, &m, &error) ==
           ReadStatus::kOk) {
    }
  });
  for (auto _ : state) {
    if (!pair.sender->WriteAll(message.data(), message.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  pair.sender->Shutdown();
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.SetLabel(tls ? "TLS" : "plain");
}
BENCHMARK(BM_SendFrame)
    ->ArgsProduct({{0, 1}, {8 * 1024, 110 * 1024}})
    ->ArgNames({"tls", "bytes"})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace kelo_host
