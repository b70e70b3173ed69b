// The capture core's backend on X11: the root window read through shared memory, changes
// from DAMAGE, the cursor from XFIXES, screen sizes from RANDR.
//
// Threads: the backend's answers run on the capture thread, under the core's capture mutex.
// Every other operation may come from any thread at any moment: the settings live under
// the controls' mutex, held only for copies, and IsPointShared asks the server on a
// connection of its own under query_mutex_, so none of them waits for a CaptureFrame that is
// waiting for a change (IsPointShared's requests wait only while the capture thread holds the
// server to read a picture with its windows). AbandonDisplay breaks both connections without
// either mutex (their Break is safe from any thread).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KeloScreenCapture2020.h"
#include "capture_core.h"
#include "screen_picture.h"
#include "shared/x11/cursor_image.h"
#include "shared/x11/shm_image.h"
#include "shared/x11/x_connection.h"
#include "x11_window_stack.h"

namespace kse::capture2020 {

class X11Capture final : public CaptureCore {
 public:
  X11Capture();
  ~X11Capture();

  bool IsPointShared(int x, int y) override;
  // Breaks both connections (any thread; neither mutex is taken).
  void AbandonDisplay() override;

 private:
  // One shared-memory image of the whole screen, and what it shows.
  struct ScreenImage {
    kse::x11::ShmImage shm;
    Rect cursor;                // where the cursor was drawn into it; empty: nowhere
    Rect area;                  // what of the screen it shows; the rest is black
    std::vector<Rect> blanked;  // windows blanked inside area (capacity kept)
  };
  enum class Grab { kDelivered, kUnchanged, kFailed };

  // The core's backend.
  bool OpenLocked(int nParam) override;
  void CloseLocked() override;
  bool LostLocked() override;
  Screen CheckScreenLocked(const Settings& s) override;
  Change WhatChangedLocked(const Settings& s, bool force, Clock::time_point now) override;
  Clock::time_point NextReadLocked(const Settings& s, bool force, Clock::time_point now) override;
  Read ReadLocked(const Settings& s,
                  bool need_picture,
                  unsigned char* buffer,
                  Clock::time_point now,
                  Clock::time_point deadline) override;
  void WaitLocked(const Settings& s, Clock::time_point until) override;
  void Wake() override;

  // Capture thread only (under the core's capture mutex).
  bool CreateImageLocked();
  void DestroyImageLocked();
  bool CreateShmImageLocked(ScreenImage& picture, int width, int height);
  void DestroyShmImageLocked(ScreenImage& picture);
  // True when the picture just read equals the last delivered one wherever the screen was
  // damaged since and wherever either of them shows the cursor.
  bool SameAsPreviousLocked();
  void DrainEventsLocked();
  // Takes the damage off the damage object (re-arming its report) into damage_region_;
  // false when all of it lies outside the shared window, whose picture it then leaves as
  // it was (and damage_region_ empty).
  bool DamageReachesWindowLocked(HWND window);
  void PollPointerLocked();
  bool WaitForEventsLocked(Clock::time_point until);
  // Reads and converts a picture into buffer, black outside the shared area and where the
  // windows stacked on it are not shared; with compare, a picture equal to the last
  // delivered one is not converted (kUnchanged).
  Grab GrabLocked(const Settings& s, unsigned char* buffer, bool compare);
  // Converts the picture read into buffer and keeps it as the one to compare with.
  Grab DeliverLocked(const Settings& s, unsigned char* buffer);
  void DrawCursorLocked();

  // guarded by the core's capture mutex
  kse::x11::XConnection capture_conn_;
  int screen_ = 0;
  Window root_ = 0;
  int damage_event_base_ = 0;
  int xfixes_event_base_ = 0;
  int randr_event_base_ = -1;  // -1: no RANDR, root ConfigureNotify only
  Damage damage_ = 0;
  // What the damage object reported for the picture being read (emptied after each read).
  XserverRegion damage_region_ = 0;
  XserverRegion new_damage_region_ = 0;  // scratch: the damage taken off the object
  // The picture being read and the last one delivered, in turn; image_ is
  // images_[current_].shm.image().
  ScreenImage images_[2];
  int current_ = 0;
  XImage* image_ = nullptr;
  bool have_previous_ = false;  // images_[1 - current_] holds the last delivered picture
  int image_width_ = 0;
  int image_height_ = 0;
  bool dirty_ = false;  // something changed since the last picture
  // dirty_ needs a read without a look at where the screen was damaged: the cursor, the
  // pointer, a failed read, a new screen, or damage already found inside the shared window.
  bool change_known_ = false;
  bool size_changed_ = false;  // the screen no longer has image_width_ x image_height_
  // A top-level window changed since windows_ read them (its structure events came).
  bool windows_changed_ = true;
  bool cursor_shape_dirty_ = true;
  kse::x11::CursorImage cursor_;
  int pointer_x_ = -1;  // last position seen
  int pointer_y_ = -1;
  Clock::time_point next_pointer_poll_{};
  // The wait between two reads: the frame interval, longer while reads find no difference.
  std::chrono::microseconds ReadInterval(const Settings& s, bool force) const;

  int unchanged_reads_ = 0;                  // reads in a row that found the last picture again
  bool pointer_moved_ = false;               // since the last read
  Clock::time_point last_read_{};            // the frame rate bounds reads, delivered or not
  std::unique_ptr<X11WindowStack> windows_;  // on capture_conn_; while initialised
  std::vector<Rect> rect_scratch_;
  // eventfd, written by the setters (any thread) to end a wait early; replaced only under
  // the core's capture mutex.
  std::atomic<int> wake_fd_{-1};

  std::mutex query_mutex_;
  kse::x11::XConnection query_conn_;               // guarded by query_mutex_
  std::unique_ptr<X11WindowStack> query_windows_;  // on query_conn_; guarded by query_mutex_
};

}  // namespace kse::capture2020
