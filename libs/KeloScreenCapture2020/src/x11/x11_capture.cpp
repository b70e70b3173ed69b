#include "x11_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "i420_picture.h"
#include "libyuv/planar_functions.h"
#include "x11_window_stack.h"

namespace kse::capture2020 {
namespace {

// The X window behind the handle that names it.
Window XWindowOf(HWND window) {
  return static_cast<Window>(reinterpret_cast<uintptr_t>(window));
}
// The longest wait between the reads of a screen repainted with the same pixels.
constexpr std::chrono::microseconds kLongestUnchangedWait{250000};

// The pointer is polled no more often than pictures may go out, and at least every 50 ms.
std::chrono::milliseconds PointerPollInterval(int fps) {
  return std::chrono::milliseconds(std::clamp(1000 / std::max(fps, 1), 10, 50));
}

// The shared-memory image as a screen picture.
ScreenPicture PictureOf(XImage* image, int width, int height) {
  return ScreenPicture{reinterpret_cast<uint8_t*>(image->data), image->bytes_per_line, width,
                       height};
}

// Holds the server for the caller's connection, so that no other client changes the screen
// or its windows between the read of the picture and the read of the windows stacked on it.
class ServerGrab {
 public:
  explicit ServerGrab(Display* d) : d_(d) {
    if (d_)
      XGrabServer(d_);
  }
  ~ServerGrab() {
    if (d_) {
      XUngrabServer(d_);
      XFlush(d_);
    }
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* d_;
};

}  // namespace

X11Capture::X11Capture() = default;

X11Capture::~X11Capture() {
  UninitCapture();
}

bool X11Capture::OpenLocked(int nParam) {
  if (!capture_conn_.Open())
    return false;
  Display* d = capture_conn_.display();
  int major = 0, minor = 0, error_base = 0;
  Bool pixmaps = False;
  bool ok = XShmQueryVersion(d, &major, &minor, &pixmaps) &&
            XDamageQueryExtension(d, &damage_event_base_, &error_base) &&
            XDamageQueryVersion(d, &major, &minor) &&
            XFixesQueryExtension(d, &xfixes_event_base_, &error_base) &&
            XFixesQueryVersion(d, &major, &minor) && major >= 2;
  if (!ok)
    return false;
  if (!XRRQueryExtension(d, &randr_event_base_, &error_base) || !XRRQueryVersion(d, &major, &minor))
    randr_event_base_ = -1;
  // The parameter names the X screen of the display; 0 or a screen the display does not
  // have means its default screen.
  const int screen = nParam & 0xFFFF;
  screen_ = (screen > 0 && screen < ScreenCount(d)) ? screen : DefaultScreen(d);
  AllowCursor((nParam & CAPTURE2020_PARAM_NO_CURSOR) == 0);
  root_ = RootWindow(d, screen_);
  // The root's own size, and every change of its children: what the pictures show
  // depends on where the top-level windows lie and how they are stacked.
  XSelectInput(d, root_, StructureNotifyMask | SubstructureNotifyMask);
  if (randr_event_base_ >= 0)
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
  XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
  if (!CreateImageLocked())
    return false;
  capture_conn_.ClearError();
  damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
  damage_region_ = XFixesCreateRegion(d, nullptr, 0);
  new_damage_region_ = XFixesCreateRegion(d, nullptr, 0);
  // The sync puts the damage object's first report (the whole root) into the queue, so
  // the first picture consumes it and a static screen stays quiet afterwards.
  XSync(d, False);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool query_ok;
  {
    std::lock_guard<std::mutex> qlock(query_mutex_);
    query_ok = query_conn_.Open();
    if (query_ok) {
      query_windows_ = std::make_unique<X11WindowStack>(&query_conn_,
                                                        RootWindow(query_conn_.display(), screen_));
    }
  }
  windows_ = std::make_unique<X11WindowStack>(&capture_conn_, root_);
  if (capture_conn_.last_error() || !damage_ || !damage_region_ || !new_damage_region_ ||
      wake_fd_ < 0 || !query_ok)
    return false;
  dirty_ = true;
  change_known_ = true;
  size_changed_ = false;
  windows_changed_ = true;
  cursor_shape_dirty_ = true;
  pointer_x_ = pointer_y_ = -1;
  return true;
}

void X11Capture::CloseLocked() {
  if (damage_ && !capture_conn_.lost())
    XDamageDestroy(capture_conn_.display(), damage_);
  damage_ = 0;
  if (damage_region_ && !capture_conn_.lost())
    XFixesDestroyRegion(capture_conn_.display(), damage_region_);
  damage_region_ = 0;
  if (new_damage_region_ && !capture_conn_.lost())
    XFixesDestroyRegion(capture_conn_.display(), new_damage_region_);
  new_damage_region_ = 0;
  DestroyImageLocked();
  windows_.reset();
  capture_conn_.Close();
  {
    std::lock_guard<std::mutex> qlock(query_mutex_);
    query_windows_.reset();
    // A server that did not answer the first close would not answer this one either.
    if (capture_conn_.broken())
      query_conn_.Break();
    query_conn_.Close();
  }
  int fd = wake_fd_.exchange(-1);
  if (fd >= 0)
    close(fd);
}

bool X11Capture::CreateImageLocked() {
  Display* d = capture_conn_.display();
  int width = DisplayWidth(d, screen_), height = DisplayHeight(d, screen_);
  for (ScreenImage& shm : images_) {
    if (!CreateShmImageLocked(shm, width, height)) {
      DestroyImageLocked();
      return false;
    }
  }
  current_ = 0;
  image_ = images_[0].shm.image();
  have_previous_ = false;
  image_width_ = width;
  image_height_ = height;
  screen_width_.store(width);
  screen_height_.store(height);
  return true;
}

bool X11Capture::CreateShmImageLocked(ScreenImage& picture, int width, int height) {
  Display* d = capture_conn_.display();
  Visual* visual = DefaultVisual(d, screen_);
  // Pictures are read as 32-bit B, G, R, X pixels; other screen formats are not served.
  if (!visual || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF)
    return false;
  picture.cursor = Rect{};
  return picture.shm.Create(capture_conn_, visual, DefaultDepth(d, screen_), width, height);
}

void X11Capture::DestroyImageLocked() {
  for (ScreenImage& shm : images_)
    DestroyShmImageLocked(shm);
  image_ = nullptr;
  have_previous_ = false;
  image_width_ = image_height_ = 0;
}

void X11Capture::DestroyShmImageLocked(ScreenImage& picture) {
  if (!capture_conn_.lost())
    picture.shm.Detach(capture_conn_.display());
  picture.shm.Free();
  picture.cursor = Rect{};
}

void X11Capture::AbandonDisplay() {
  capture_conn_.Break();
  query_conn_.Break();
  Wake();  // a CaptureFrame between two requests sees the lost display at once
}

void X11Capture::Wake() {
  // A write that races an Init or Uninit at worst wakes nobody.
  int fd = wake_fd_.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
}

bool X11Capture::IsPointShared(int x, int y) {
  Settings s = CopySettings();
  std::lock_guard<std::mutex> lock(query_mutex_);
  Display* d = query_conn_.display();
  // After a lost display nothing is shared, also before this connection notices the loss.
  if (!d || query_conn_.lost() || capture_conn_.lost())
    return false;
  const PointAnswer answer = AnswerWithoutWindows(s, x, y);
  if (answer != PointAnswer::kJudgeWindows)
    return answer == PointAnswer::kShared;
  // The windows are judged as for a picture: the point lies in the area the pictures show,
  // and the window on top there shows.
  Rect area;
  query_windows_->Read(s, Rect{0, 0, screen_width_.load(), screen_height_.load()}, &area);
  // A display lost (or given up on) while its windows were read shares nothing either.
  if (query_conn_.lost() || capture_conn_.lost())
    return false;
  return area.Contains(x, y) && query_windows_->stack().ShowsPoint(x, y);
}

void X11Capture::DrainEventsLocked() {
  Display* d = capture_conn_.display();
  bool size_event = false;
  while (!capture_conn_.lost() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == damage_event_base_ + XDamageNotify) {
      dirty_ = true;
    } else if (event.type == xfixes_event_base_ + XFixesCursorNotify) {
      cursor_shape_dirty_ = true;
      dirty_ = true;
      change_known_ = true;
    } else if ((randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify) ||
               (event.type == ConfigureNotify && event.xconfigure.window == root_)) {
      XRRUpdateConfiguration(&event);  // DisplayWidth/Height are cached until this
      size_event = true;
    } else if (event.type == ConfigureNotify || event.type == MapNotify ||
               event.type == UnmapNotify || event.type == ReparentNotify ||
               event.type == DestroyNotify || event.type == CirculateNotify ||
               event.type == GravityNotify) {
      windows_changed_ = true;  // a top-level window came, went, moved or was restacked
    }
  }
  // The change notification also comes when the size stayed; only a real change counts.
  if (size_event &&
      (DisplayWidth(d, screen_) != image_width_ || DisplayHeight(d, screen_) != image_height_))
    size_changed_ = true;
}

void X11Capture::PollPointerLocked() {
  Display* d = capture_conn_.display();
  Window root_return = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, root_, &root_return, &child, &rx, &ry, &wx, &wy, &mask))
    return;
  if (rx != pointer_x_ || ry != pointer_y_) {
    pointer_x_ = rx;
    pointer_y_ = ry;
    dirty_ = true;
    change_known_ = true;
    pointer_moved_ = true;
  }
}

void X11Capture::DrawCursorLocked() {
  if (cursor_shape_dirty_) {
    cursor_shape_dirty_ = false;
    cursor_.Fetch(capture_conn_.display());
  }
  if (cursor_.empty() || pointer_x_ < 0)
    return;
  images_[current_].cursor =
      cursor_.Draw(pointer_x_, pointer_y_, reinterpret_cast<uint8_t*>(image_->data),
                   image_->bytes_per_line, image_width_, image_height_);
}

X11Capture::Grab X11Capture::GrabLocked(const Settings& s, unsigned char* buffer, bool compare) {
  Display* d = capture_conn_.display();
  // Subtracting first re-arms the report: whatever changes while the picture is read is
  // reported again and makes the next picture. The region keeps what was reported, with
  // what DamageReachesWindowLocked took off before.
  XDamageSubtract(d, damage_, None, new_damage_region_);
  XFixesUnionRegion(d, damage_region_, damage_region_, new_damage_region_);
  dirty_ = false;
  change_known_ = false;
  images_[current_].cursor = Rect{};
  if (s.share_window == CAPTURE2020_SHARE_NOTHING) {
    // Nothing of the screen is shown: the picture is black without reading the screen.
    FillBlack(PictureOf(image_, image_width_, image_height_),
              Rect{0, 0, image_width_, image_height_});
    images_[current_].area = Rect{};
    images_[current_].blanked.clear();
    return DeliverLocked(s, buffer);
  }
  const Rect screen{0, 0, image_width_, image_height_};
  Rect area = screen;
  const bool judge = JudgesWindows(s);
  {
    // The windows are read with the picture, under one grab: a window that covers the shared
    // one is blanked in the very picture in which it first shows, and one that moves or goes
    // is blanked where the picture shows it.
    ServerGrab grab(judge ? d : nullptr);
    capture_conn_.ClearError();
    if (!XShmGetImage(d, root_, image_, 0, 0, AllPlanes) || capture_conn_.last_error()) {
      dirty_ = true;
      change_known_ = true;
      return Grab::kFailed;
    }
    if (judge) {
      // The read's reply came after every event of a change made before the grab, so the
      // windows read earlier hold unless such an event has come since. Only then are they
      // read again (a round trip per window), with the server still held.
      DrainEventsLocked();
      if (windows_changed_)
        windows_changed_ = !windows_->ReadWindows();
      windows_->Judge(s, screen, &area);
    }
  }
  if (s.draw_cursor) {
    // The position read here is the one drawn: its move is no change still to show (but
    // damage that the events drained above reported is).
    const bool dirty = dirty_;
    PollPointerLocked();
    dirty_ = dirty;
    DrawCursorLocked();
  }
  ScreenImage& picture = images_[current_];
  picture.area = area;
  picture.blanked.clear();
  if (judge) {
    KeepOnly(PictureOf(image_, image_width_, image_height_), area);
    windows_->stack().Blanked(area, &picture.blanked, &rect_scratch_);
    for (const Rect& r : picture.blanked)
      FillBlack(PictureOf(image_, image_width_, image_height_), r);
  }
  // A repaint with the same pixels is no new picture.
  if (compare && have_previous_ && SameAsPreviousLocked())
    return Grab::kUnchanged;
  return DeliverLocked(s, buffer);
}

X11Capture::Grab X11Capture::DeliverLocked(const Settings& s, unsigned char* buffer) {
  if (!ConvertLocked(s, reinterpret_cast<const uint8_t*>(image_->data), image_->bytes_per_line,
                     image_width_, image_height_, buffer)) {
    dirty_ = true;
    change_known_ = true;
    return Grab::kFailed;
  }
  // This picture is the one the next reads compare with; they go into the other image.
  have_previous_ = true;
  current_ = 1 - current_;
  image_ = images_[current_].shm.image();
  return Grab::kDelivered;
}

bool X11Capture::SameAsPreviousLocked() {
  const XImage* prev = images_[1 - current_].shm.image();
  const int stride = image_->bytes_per_line;
  if (prev->bytes_per_line != stride)
    return false;
  auto same = [&](const Rect& area) {
    const Rect r = Intersect(area, Rect{0, 0, image_width_, image_height_});
    for (int y = r.y; y < r.y + r.height; ++y) {
      const size_t offset = static_cast<size_t>(y) * stride + static_cast<size_t>(r.x) * 4;
      if (memcmp(image_->data + offset, prev->data + offset, static_cast<size_t>(r.width) * 4) != 0)
        return false;
    }
    return true;
  };
  if (!same(images_[current_].cursor) || !same(images_[1 - current_].cursor))
    return false;
  // What is shown and blanked follows the windows, whose stacking changes need not damage
  // the screen (a window without a background): another cut is another picture.
  if (images_[current_].area != images_[1 - current_].area ||
      images_[current_].blanked != images_[1 - current_].blanked)
    return false;
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(capture_conn_.display(), damage_region_, &count);
  if (capture_conn_.lost() || (rects == nullptr && count != 0))
    return false;
  bool equal = true;
  for (int i = 0; i < count && equal; ++i)
    equal = same(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects != nullptr)
    XFree(rects);
  return equal;
}

bool X11Capture::DamageReachesWindowLocked(HWND window) {
  Display* d = capture_conn_.display();
  XDamageSubtract(d, damage_, None, new_damage_region_);
  XFixesUnionRegion(d, damage_region_, damage_region_, new_damage_region_);
  Rect area;
  bool viewable = false;
  if (!X11WindowRect(capture_conn_, XWindowOf(window), root_, &area, &viewable) || !viewable)
    return true;  // gone or hidden: the next picture shows it black
  area = Intersect(area, Rect{0, 0, image_width_, image_height_});
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(d, damage_region_, &count);
  if (capture_conn_.lost() || (rects == nullptr && count != 0))
    return true;
  bool reaches = false;
  for (int i = 0; i < count && !reaches; ++i)
    reaches =
        !Intersect(area, Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}).Empty();
  if (rects != nullptr)
    XFree(rects);
  if (!reaches)
    XFixesSetRegion(d, damage_region_, nullptr, 0);
  return reaches;
}

bool X11Capture::WaitForEventsLocked(Clock::time_point until) {
  Display* d = capture_conn_.display();
  // Replies read for other requests may have brought events along: never sleep on them.
  if (XEventsQueued(d, QueuedAfterFlush) > 0)
    return true;
  // To the microsecond: a wait rounded up to whole milliseconds would make every read that
  // waits out the frame interval late, and a picture that changes at the frame rate would
  // then be read later and later after its change.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(until - Clock::now(), Clock::duration::zero()));
  const timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
  const int wake_fd = wake_fd_.load();
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = ppoll(fds, 2, &timeout, nullptr);
  if (n > 0 && (fds[1].revents & POLLIN)) {
    uint64_t value;
    ssize_t r = read(wake_fd, &value, sizeof value);
    (void)r;
  }
  return n > 0;
}

std::chrono::microseconds X11Capture::ReadInterval(const Settings& s, bool force) const {
  const auto interval = FrameInterval(s.fps);
  // A screen that is repainted with the same pixels over and over is read less often: after
  // each read that found no difference the next waits twice as long, up to a quarter second
  // (or the frame interval, when that is longer). A delivered or asked-for picture and a
  // pointer movement return to the frame rate.
  if (unchanged_reads_ == 0 || force || pointer_moved_)
    return interval;
  const auto longest = std::max<std::chrono::microseconds>(interval, kLongestUnchangedWait);
  const auto backed_off = interval * (int64_t{1} << std::min(unchanged_reads_, 10));
  return std::min(backed_off, longest);
}

bool X11Capture::LostLocked() {
  return capture_conn_.lost();
}

X11Capture::Screen X11Capture::CheckScreenLocked(const Settings&) {
  DrainEventsLocked();
  if (capture_conn_.lost())
    return Screen::kLost;
  if (!size_changed_)
    return Screen::kSame;
  size_changed_ = false;
  DestroyImageLocked();
  if (!CreateImageLocked())
    return Screen::kLost;
  dirty_ = true;  // the next call delivers a picture of the new screen
  change_known_ = true;
  return Screen::kResized;
}

X11Capture::Change X11Capture::WhatChangedLocked(const Settings& s,
                                                 bool force,
                                                 Clock::time_point now) {
  if (s.draw_cursor && now >= next_pointer_poll_) {
    next_pointer_poll_ = now + PointerPollInterval(s.fps);
    PollPointerLocked();
    if (capture_conn_.lost())
      return Change::kLost;
  }
  // While nothing is shared, no change of the screen shows in the picture.
  bool changed = dirty_ && s.share_window != CAPTURE2020_SHARE_NOTHING;
  // Nor does a change outside the shared window: it is neither read nor counted as a
  // repaint with the same pixels (which would slow the reads down).
  if (changed && !change_known_ && s.share_window != nullptr && !force && s.track_changes &&
      HaveDeliveredLocked() && have_previous_) {
    change_known_ = DamageReachesWindowLocked(s.share_window);
    dirty_ = change_known_;
    changed = change_known_;
  }
  if (capture_conn_.lost())
    return Change::kLost;
  return changed ? Change::kChanged : Change::kNone;
}

X11Capture::Clock::time_point X11Capture::NextReadLocked(const Settings& s,
                                                         bool force,
                                                         Clock::time_point now) {
  return HaveDeliveredLocked() ? last_read_ + ReadInterval(s, force) : now;
}

X11Capture::Read X11Capture::ReadLocked(const Settings& s,
                                        bool need_picture,
                                        unsigned char* buffer,
                                        Clock::time_point now,
                                        Clock::time_point) {
  // Only a change of the screen is compared: a forced picture, the first one and the
  // pictures of an untracked screen are delivered whatever they show.
  const bool compare = !need_picture;
  last_read_ = now;
  pointer_moved_ = false;
  const Grab grab = GrabLocked(s, buffer, compare);
  XFixesSetRegion(capture_conn_.display(), damage_region_, nullptr, 0);
  unchanged_reads_ = grab == Grab::kUnchanged ? unchanged_reads_ + 1 : 0;
  switch (grab) {
    case Grab::kDelivered:
      return Read::kDelivered;
    case Grab::kUnchanged:
      return Read::kUnchanged;
    case Grab::kFailed:
      break;
  }
  if (capture_conn_.lost())
    return Read::kLost;
  DrainEventsLocked();
  // A read of a screen that changed size fails: the new size is reported at once.
  return size_changed_ ? Read::kAgain : Read::kFailed;
}

void X11Capture::WaitLocked(const Settings& s, Clock::time_point until) {
  if (s.draw_cursor)
    until = std::min(until, next_pointer_poll_);
  WaitForEventsLocked(until);
}

}  // namespace kse::capture2020
