// The decoder's callback in kelo-view: counts the decoder's key-frame requests and hands
// them to the session that is feeding the decoder. The call comes on that session's thread,
// from inside InputBrowseData; the session in use changes on the main thread.
#pragma once

#include <atomic>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "viewer/view_session.h"

namespace kelo_host {

class KeyFrameRelay : public IScreenBrowseCallback {
 public:
  explicit KeyFrameRelay(ViewState* state) : state_(state) {}  // not owned; outlives this

  int SendToPeer(unsigned char* data, int length, int) override {
    if (data == nullptr || length <= 0)
      return 0;
    state_->key_frame_requests++;
    ViewSession* session = session_.load();
    if (session != nullptr)
      session->RequestKeyFrame();
    return 1;
  }
  // The session that feeds the decoder now, or null; not owned.
  void set_session(ViewSession* session) { session_ = session; }

 private:
  ViewState* state_;
  std::atomic<ViewSession*> session_{nullptr};
};

}  // namespace kelo_host
