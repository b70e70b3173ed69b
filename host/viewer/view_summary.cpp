/*
 * Prints kelo-view's two closing lines, one from a finished Recorder and one from the counters the
 * sessions left in the shared ViewState. The summary copies and sorts the latency samples, then
 * turns the totals into rates over the run time. CPU time is read for the whole process at the
 * moment of printing, less the recording's share.
 */
#include "viewer/view_summary.h"

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "system/cpu_time.h"

namespace kelo_host {

void PrintRecording(const Recorder& recorder, const std::string& path) {
  const long long frames = static_cast<long long>(recorder.frames());
  printf(
      "kelo-view: recorded %lld frames (%.1f s) to %s, coded again upright at %.1f ms/frame "
      "(cpu)%s%s\n",
      frames, recorder.duration_us() / 1e6, path.c_str(),
      frames > 0 ? recorder.cpu_seconds() * 1000 / frames : 0.0,
      recorder.ended_why().empty() ? "" : "; it ended early: ", recorder.ended_why().c_str());
}

void PrintSummary(ViewState& state,
                  double seconds,
                  bool pictures,
                  const std::string& ended,
                  double recording_cpu) {
  std::vector<uint32_t> latencies;
  {
    // The lock is held only for the copy, so that sorting does not keep a session from adding
    // samples.
    std::lock_guard<std::mutex> lock(state.latency_mutex);
    latencies = state.latencies_ms;
  }
  std::sort(latencies.begin(), latencies.end());
  // Picks by index from the sorted samples: with 10 of them, 0.5 gives index 5 and 0.95 gives 9.5,
  // cut to 9. An empty list must not get here, as size() - 1 would wrap.
  const auto percentile = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  const uint64_t received = state.frames_received.load();
  // Frames count as shown only once the decoder took a picture size into use.
  const uint64_t shown = pictures ? state.frames_shown.load() : 0;
  char latency[96];
  if (latencies.empty()) {
    snprintf(latency, sizeof(latency), "latency not measured (no samples)");
  } else {
    snprintf(latency, sizeof(latency), "latency median %u ms p95 %u ms (%zu samples)",
             percentile(0.5), percentile(0.95), latencies.size());
  }
  // For the CPU figure, 12 s in all less 2 s of recording over 500 received frames makes 20 ms a
  // frame.
  printf(
      "kelo-view: %llu frames shown of %llu received in %.1f s (%.1f frames/s), %.0f kbit/s, "
      "decode+paint %.1f ms/frame (cpu), %d key-frame requests, %s%s%s\n",
      static_cast<unsigned long long>(shown), static_cast<unsigned long long>(received), seconds,
      shown / seconds, state.bytes * 8 / 1000.0 / seconds,
      received > 0 ? (CpuSeconds() - recording_cpu) * 1000 / received : 0.0,
      state.key_frame_requests.load(), latency,
      ended.empty() ? "" : ", connection: ", ended.c_str());
}

}  // namespace kelo_host
