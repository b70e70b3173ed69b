/*
 * Keeps a copy in system memory of one monitor's picture, fed by DXGI desktop duplication. Open
 * finds the output, makes a Direct3D device on its adapter and starts the duplication. Each call
 * of Next then acquires at most one frame, brings copy_ up to date through a staging texture and
 * gives the frame back. Because later frames patch only the rectangles that changed,
 * copy_complete_ must be true before a partial update may be trusted to yield a whole picture.
 */
#include "dxgi_duplicator.h"

#include <algorithm>
#include <cstring>

namespace kse::capture2020 {
namespace {

using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);

// The two entry points, loaded once and never freed; null where the system lacks them.
struct Direct3D {
  CreateFactoryFn create_factory = nullptr;
  PFN_D3D11_CREATE_DEVICE create_device = nullptr;
};

// The static local runs the loading once, even when several threads come here first; later calls
// return the same result, also after a failure.
const Direct3D& LoadDirect3D() {
  static const Direct3D d3d = [] {
    Direct3D d;
    HMODULE dxgi = LoadLibraryA("dxgi.dll");
    HMODULE d3d11 = LoadLibraryA("d3d11.dll");
    if (dxgi && d3d11) {
      d.create_factory = reinterpret_cast<CreateFactoryFn>(
          reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
      d.create_device = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(
          reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDevice")));
    }
    return d;
  }();
  return d3d;
}

// Output `index` counted over every adapter, with its adapter.
bool FindOutput(IDXGIFactory1* factory,
                int index,
                ComRef<IDXGIAdapter1>* adapter,
                ComRef<IDXGIOutput>* output) {
  // The index counts down across adapters. With two outputs on the first adapter and one on the
  // second, index 2 passes both outputs of the first and stops at the second adapter's only one.
  for (UINT a = 0; factory->EnumAdapters1(a, adapter->Receive()) == S_OK; ++a) {
    for (UINT o = 0; (*adapter)->EnumOutputs(o, output->Receive()) == S_OK; ++o) {
      if (index-- == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

bool DxgiDuplicator::Open(int index) {
  Close();
  const Direct3D& d3d = LoadDirect3D();
  if (!d3d.create_factory || !d3d.create_device)
    return false;
  ComRef<IDXGIFactory1> factory;
  if (FAILED(d3d.create_factory(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.Receive())))) {
    return false;
  }
  ComRef<IDXGIAdapter1> adapter;
  ComRef<IDXGIOutput> output;
  if (!FindOutput(factory.get(), index, &adapter, &output) &&
      (index == 0 || !FindOutput(factory.get(), 0, &adapter, &output))) {
    return false;  // an output the machine does not have means the first one
  }
  DXGI_OUTPUT_DESC desc;
  ComRef<IDXGIOutput1> output1;
  if (FAILED(output->GetDesc(&desc)) ||
      FAILED(
          output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(output1.Receive())))) {
    return false;
  }
  D3D_FEATURE_LEVEL level;
  // The device must sit on the adapter that owns the output, or duplication fails. Direct3D
  // demands the UNKNOWN driver type when an adapter is given.
  if (FAILED(d3d.create_device(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                               D3D11_SDK_VERSION, device_.Receive(), &level, context_.Receive()))) {
    Close();
    return false;
  }
  if (FAILED(output1->DuplicateOutput(device_.get(), duplication_.Receive()))) {
    Close();  // Wine answers E_NOTIMPL here
    return false;
  }
  const RECT& r = desc.DesktopCoordinates;
  desktop_rect_ = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  if (desktop_rect_.Empty()) {
    Close();
    return false;
  }
  // Four bytes a pixel with no padding between rows: 1920 by 1080 takes 8294400 bytes. The cleared
  // flag makes the first frame fill all of it.
  copy_.assign(static_cast<size_t>(desktop_rect_.width) * desktop_rect_.height * 4, 0);
  copy_complete_ = false;
  pointer_ = POINT{-1, -1};
  return true;
}

// Without a duplication, Next answers kLost until Open succeeds again.
void DxgiDuplicator::Close() {
  staging_.Reset();
  duplication_.Reset();
  context_.Reset();
  device_.Reset();
  copy_complete_ = false;
}

DxgiDuplicator::Update DxgiDuplicator::Next(int wait_ms) {
  if (!duplication_)
    return Update::kLost;
  DXGI_OUTDUPL_FRAME_INFO info;
  ComRef<IDXGIResource> resource;
  const HRESULT hr = duplication_->AcquireNextFrame(static_cast<UINT>(std::max(wait_ms, 0)), &info,
                                                    resource.Receive());
  // No frame was acquired on a time-out or an error, so these returns owe no ReleaseFrame.
  if (hr == DXGI_ERROR_WAIT_TIMEOUT)
    return Update::kUnchanged;
  if (hr == DXGI_ERROR_ACCESS_LOST)
    return Update::kLost;
  if (FAILED(hr))
    return Update::kFailed;

  bool changed = false;
  bool ok = true;
  // A present time of 0 means the desktop image did not change, only the pointer perhaps. An
  // incomplete copy is filled regardless.
  if (info.LastPresentTime.QuadPart != 0 || !copy_complete_) {
    ok = CopyFrame(resource.get(), info);
    changed = ok;
  }
  if (info.LastMouseUpdateTime.QuadPart != 0 && (info.PointerPosition.Position.x != pointer_.x ||
                                                 info.PointerPosition.Position.y != pointer_.y)) {
    pointer_ = info.PointerPosition.Position;
    changed = true;  // the cursor is drawn into the picture
  }
  // The frame goes back even when copying failed, since the next AcquireNextFrame fails while one
  // is still held.
  resource.Reset();
  duplication_->ReleaseFrame();
  if (!ok)
    return Update::kFailed;
  return changed ? Update::kChanged : Update::kUnchanged;
}

// Gathers the changed areas in changed_. One buffer serves both lists: with two moves of 24 bytes,
// the dirty rectangles start at byte 48. False makes CopyFrame take the whole desktop.
bool DxgiDuplicator::CollectChangedRects(const DXGI_OUTDUPL_FRAME_INFO& info) {
  changed_.clear();
  if (info.TotalMetadataBufferSize == 0)
    return true;
  if (metadata_.size() < info.TotalMetadataBufferSize)
    metadata_.resize(info.TotalMetadataBufferSize);
  UINT bytes = 0;
  auto* moves = reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data());
  if (FAILED(duplication_->GetFrameMoveRects(static_cast<UINT>(metadata_.size()), moves, &bytes))) {
    return false;
  }
  const UINT move_count = bytes / sizeof(DXGI_OUTDUPL_MOVE_RECT);
  // The destination is enough, because its pixels are read from the new image rather than shifted
  // within the old copy.
  for (UINT i = 0; i < move_count; ++i)
    changed_.push_back(moves[i].DestinationRect);
  auto* dirty = reinterpret_cast<RECT*>(metadata_.data() + bytes);
  const UINT room = static_cast<UINT>(metadata_.size()) - bytes;
  if (FAILED(duplication_->GetFrameDirtyRects(room, dirty, &bytes)))
    return false;
  changed_.insert(changed_.end(), dirty, dirty + bytes / sizeof(RECT));
  return true;
}

bool DxgiDuplicator::CopyFrame(IDXGIResource* resource, const DXGI_OUTDUPL_FRAME_INFO& info) {
  ComRef<ID3D11Texture2D> texture;
  if (FAILED(resource->QueryInterface(IID_ID3D11Texture2D,
                                      reinterpret_cast<void**>(texture.Receive())))) {
    return false;
  }
  // The CPU cannot map the duplicated texture itself, so a readable twin is made from the first
  // frame's description and reused until Close.
  if (!staging_) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, staging_.Receive())))
      return false;
  }
  context_->CopyResource(staging_.get(), texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped;
  if (FAILED(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped)))
    return false;

  const int w = desktop_rect_.width, h = desktop_rect_.height;
  const auto* src = static_cast<const uint8_t*>(mapped.pData);
  // Clips to the desktop, then copies row by row, because RowPitch may be wider than the copy's w
  // * 4. For w 1920, pixel x 10 of row 2 lands at byte 15400.
  auto copy_rect = [&](const RECT& r) {
    const int x0 = std::max<int>(r.left, 0), y0 = std::max<int>(r.top, 0);
    const int x1 = std::min<int>(r.right, w), y1 = std::min<int>(r.bottom, h);
    for (int y = y0; y < y1; ++y) {
      std::memcpy(copy_.data() + (static_cast<size_t>(y) * w + x0) * 4,
                  src + static_cast<size_t>(y) * mapped.RowPitch + static_cast<size_t>(x0) * 4,
                  static_cast<size_t>(x1 - x0) * 4);
    }
  };
  // Only the moved and dirty rectangles changed since the last frame; a copy that is not
  // complete yet, or rectangles that cannot be read, take the whole desktop.
  if (copy_complete_ && CollectChangedRects(info)) {
    for (const RECT& r : changed_)
      copy_rect(r);
  } else {
    copy_rect(RECT{0, 0, w, h});
    copy_complete_ = true;
  }
  context_->Unmap(staging_.get(), 0);
  return true;
}

}  // namespace kse::capture2020
