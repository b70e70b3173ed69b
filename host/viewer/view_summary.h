// kelo-view's closing lines on stdout: what the recording holds, and the viewer's figures
// (frames shown of those received, frame rate, bit rate, decode and paint CPU time per
// frame, key-frame requests, latency, and why the connection ended).
#pragma once

#include <string>

#include "viewer/recorder.h"
#include "viewer/view_session.h"

namespace kelo_host {

// "kelo-view: recorded N frames (S s) to PATH, ...", after the recorder was closed.
void PrintRecording(const Recorder& recorder, const std::string& path);

// seconds: how long the viewer ran. pictures: whether the decoder took a picture size into
// use (frames count as shown only then). ended: why the connection ended, or empty.
// recording_cpu: the recording thread's share of the process's CPU time, not counted as
// decoding and painting.
void PrintSummary(ViewState& state,
                  double seconds,
                  bool pictures,
                  const std::string& ended,
                  double recording_cpu);

}  // namespace kelo_host
