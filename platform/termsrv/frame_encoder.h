#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/desktop/x_capture.h"

typedef struct rdp_context rdpContext;
typedef struct _RFX_CONTEXT RFX_CONTEXT;
typedef struct _BITMAP_PLANAR_CONTEXT BITMAP_PLANAR_CONTEXT;
typedef struct _wStream wStream;

namespace kavu::platform {

// How RemoteFX tiles are coded: the entropy coder and the quantisation of the luma and chroma
// bands (LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1; 6 keeps most, 15 least).
struct RemoteFxTuning {
  bool rlgr3 = true;
  uint8_t luma[10];
  uint8_t chroma[10];
};

// What the encoder uses; termsrv_codec_bench compares it with coarser tables.
extern const RemoteFxTuning kRemoteFxTuning;

// Puts `tuning` into an encoder context; false when out of memory.
bool TuneRemoteFx(RFX_CONTEXT* rfx, const RemoteFxTuning& tuning);

// Encodes changed parts of a BGRX desktop and sends them to one client: as RemoteFX surface
// bits when the client took RemoteFX, else as planar bitmaps of at most 64x64; each update
// kept within the client's multifragment size.
class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // Chooses the codec from the client's settings, for a desktop of the given size.
  bool Reset(rdpContext* context, uint32_t width, uint32_t height);

  bool Send(const uint8_t* frame, size_t stride, const std::vector<CaptureRect>& rects);

  bool remote_fx() const { return remote_fx_; }
  bool ready() const { return context_ != nullptr; }

 private:
  bool SendRemoteFx(const uint8_t* frame, size_t stride, const std::vector<CaptureRect>& rects);
  bool SendPlanar(const uint8_t* frame, size_t stride, const std::vector<CaptureRect>& rects);

  rdpContext* context_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool remote_fx_ = false;
  RFX_CONTEXT* rfx_ = nullptr;
  BITMAP_PLANAR_CONTEXT* planar_ = nullptr;
  wStream* stream_ = nullptr;
  uint32_t frame_id_ = 0;
};

}  // namespace kavu::platform
