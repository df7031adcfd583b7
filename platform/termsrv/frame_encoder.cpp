/*
 * Turns changed rectangles of a BGRX frame into RDP output for one peer context. Reset picks the
 * codec from the client's RemoteFxCodec setting and makes the matching library context on first
 * use. Send then routes each frame either to RemoteFX, which wraps encoded messages in
 * surface-bits commands between frame markers, or to planar, which cuts rectangles into tiles and
 * batches them into bitmap updates. Send does nothing until Reset has stored a context.
 */
#include "platform/termsrv/frame_encoder.h"

#include <freerdp/codec/planar.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/freerdp.h>
#include <freerdp/update.h>
#include <winpr/stream.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kavu::platform {

namespace {

// Planar tiles are cut to this side, and the planar context is made for it.
constexpr int kTile = XCapture::kTile;

// What an update costs beside its bitmaps, and each bitmap's header, as the library counts.
constexpr uint32_t kUpdateOverhead = 1024;
// A batch starts at kUpdateOverhead and each bitmap adds kBitmapOverhead to its size. With a limit
// of 16384, tiles of 6000 bytes fit two to an update (1024 + 2 × 6032 = 13088); a third would
// reach 19120, so the batch is flushed first.
constexpr uint32_t kBitmapOverhead = 32;

}  // namespace

// The library's own quantisation: a coarser one rings at the edges of flat windows, and a
// seamless window's pixels must come through as the program drew them.
const RemoteFxTuning kRemoteFxTuning = {
    true, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}};

// Lays both tables out as one block of 20, luma at index 0 and chroma at index 1. Y uses the
// first, and Cb and Cr share the second. The table the context held is freed and replaced.
bool TuneRemoteFx(RFX_CONTEXT* rfx, const RemoteFxTuning& tuning) {
  // The context keeps its table in memory of its own, which it frees.
  auto* quants = static_cast<UINT32*>(std::malloc(20 * sizeof(UINT32)));
  if (quants == nullptr) return false;
  for (int i = 0; i < 10; ++i) {
    quants[i] = tuning.luma[i];
    quants[10 + i] = tuning.chroma[i];
  }
  std::free(rfx->quants);
  rfx->quants = quants;
  rfx->numQuant = 2;
  rfx->quantIdxY = 0;
  rfx->quantIdxCb = 1;
  rfx->quantIdxCr = 1;
  rfx->mode = tuning.rlgr3 ? RLGR3 : RLGR1;
  return true;
}

FrameEncoder::FrameEncoder() = default;

FrameEncoder::~FrameEncoder() {
  if (rfx_ != nullptr) rfx_context_free(rfx_);
  if (planar_ != nullptr) freerdp_bitmap_planar_context_free(planar_);
  if (stream_ != nullptr) Stream_Free(stream_, TRUE);
}

// On a later call the contexts already made are kept. Only a new RemoteFX context is tuned, and an
// existing one is reset to the new size. The planar context is sized by tile, not by desktop, so
// it needs no reset.
bool FrameEncoder::Reset(rdpContext* context, uint32_t width, uint32_t height) {
  context_ = context;
  width_ = width;
  height_ = height;
  remote_fx_ = context->settings->RemoteFxCodec;
  if (stream_ == nullptr && (stream_ = Stream_New(nullptr, 64 * 1024)) == nullptr) return false;
  if (remote_fx_) {
    if (rfx_ == nullptr) {
      if ((rfx_ = rfx_context_new(TRUE)) == nullptr) return false;
      if (!TuneRemoteFx(rfx_, kRemoteFxTuning)) return false;
    }
    if (!rfx_context_reset(rfx_, width, height)) return false;
    rfx_context_set_pixel_format(rfx_, PIXEL_FORMAT_BGRX32);
    return true;
  }
  if (planar_ == nullptr) {
    planar_ = freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA,
                                                kTile, kTile);
  }
  return planar_ != nullptr;
}

bool FrameEncoder::Send(const uint8_t* frame, size_t stride,
                        const std::vector<CaptureRect>& rects) {
  if (rects.empty() || context_ == nullptr) return true;
  return remote_fx_ ? SendRemoteFx(frame, stride, rects) : SendPlanar(frame, stride, rects);
}

// The library may split the rectangles over several messages to fit MultifragMaxRequestSize. Each
// message is written into the one reused stream and sent as its own whole-desktop surface-bits
// command. When the client takes markers, all of them go between one begin and one end marker.
bool FrameEncoder::SendRemoteFx(const uint8_t* frame, size_t stride,
                                const std::vector<CaptureRect>& tiles) {
  rdpSettings* settings = context_->settings;
  rdpUpdate* update = context_->update;
  std::vector<RFX_RECT> rects;
  rects.reserve(tiles.size());
  for (const CaptureRect& t : tiles) {
    rects.push_back({static_cast<UINT16>(t.x), static_cast<UINT16>(t.y),
                     static_cast<UINT16>(t.width), static_cast<UINT16>(t.height)});
  }
  size_t count = 0;
  RFX_MESSAGE* messages = rfx_encode_messages_ex(rfx_, rects.data(), rects.size(), frame, width_,
                                                 height_, static_cast<UINT32>(stride), &count,
                                                 settings->MultifragMaxRequestSize);
  if (messages == nullptr) return false;

  SURFACE_BITS_COMMAND cmd = {};
  cmd.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
  cmd.bmp.codecID = static_cast<UINT16>(settings->RemoteFxCodecId);
  cmd.destRight = width_;
  cmd.destBottom = height_;
  cmd.bmp.bpp = 32;
  cmd.bmp.width = static_cast<UINT16>(width_);
  cmd.bmp.height = static_cast<UINT16>(height_);
  cmd.skipCompression = TRUE;

  const bool markers = settings->SurfaceFrameMarkerEnabled && update->SurfaceFrameMarker != nullptr;
  SURFACE_FRAME_MARKER marker = {SURFACECMD_FRAMEACTION_BEGIN, ++frame_id_};
  bool ok = !markers || update->SurfaceFrameMarker(context_, &marker);
  // After a failure, the remaining messages are still freed but no longer written or sent, and the
  // end marker is skipped.
  for (size_t i = 0; i < count; ++i) {
    if (ok) {
      Stream_SetPosition(stream_, 0);
      ok = rfx_write_message(rfx_, stream_, &messages[i]);
    }
    rfx_message_free(rfx_, &messages[i]);
    if (!ok) continue;
    cmd.bmp.bitmapDataLength = static_cast<UINT32>(Stream_GetPosition(stream_));
    cmd.bmp.bitmapData = Stream_Buffer(stream_);
    ok = update->SurfaceBits(context_, &cmd);
  }
  std::free(messages);
  marker.frameAction = SURFACECMD_FRAMEACTION_END;
  if (ok && markers) ok = update->SurfaceFrameMarker(context_, &marker);
  return ok;
}

// Cuts each rectangle into tiles of at most kTile per side, row by row. A 150x70 rectangle at
// (0,0) gives 64x64, 64x64, 22x64, then 64x6, 64x6 and 22x6. Each tile is compressed and grouped
// into bitmap updates.
bool FrameEncoder::SendPlanar(const uint8_t* frame, size_t stride,
                              const std::vector<CaptureRect>& rects) {
  // The planar context is made for tiles of kTile x kTile at most.
  std::vector<CaptureRect> tiles;
  for (const CaptureRect& r : rects) {
    for (int y = r.y; y < r.y + r.height; y += kTile) {
      for (int x = r.x; x < r.x + r.width; x += kTile) {
        tiles.push_back(
            {x, y, std::min(kTile, r.x + r.width - x), std::min(kTile, r.y + r.height - y)});
      }
    }
  }
  struct Free {
    void operator()(BYTE* p) const { std::free(p); }
  };
  const uint32_t max_update = context_->settings->MultifragMaxRequestSize;
  // The compressed buffers must outlive the BitmapUpdate call that reads them, so they are held
  // until flush clears them with the batch.
  std::vector<std::unique_ptr<BYTE, Free>> buffers;
  std::vector<BITMAP_DATA> batch;
  uint32_t batch_size = kUpdateOverhead;

  auto flush = [&]() {
    if (batch.empty()) return true;
    BITMAP_UPDATE update = {};
    update.count = update.number = static_cast<UINT32>(batch.size());
    update.rectangles = batch.data();
    bool ok = context_->update->BitmapUpdate(context_, &update);
    batch.clear();
    buffers.clear();
    batch_size = kUpdateOverhead;
    return ok;
  };

  for (const CaptureRect& t : tiles) {
    UINT32 size = 0;
    const BYTE* src = frame + static_cast<size_t>(t.y) * stride + static_cast<size_t>(t.x) * 4;
    BYTE* out = freerdp_bitmap_compress_planar(planar_, src, PIXEL_FORMAT_BGRX32, t.width, t.height,
                                               static_cast<UINT32>(stride), nullptr, &size);
    if (out == nullptr) return false;
    // Flushes before adding a tile that would push the batch over the limit. A single tile larger
    // than the limit is still added to the then-empty batch and goes out in an update of its own.
    if (batch_size + size + kBitmapOverhead > max_update && !flush()) {
      std::free(out);
      return false;
    }
    buffers.emplace_back(out);
    BITMAP_DATA b = {};
    b.destLeft = t.x;
    b.destTop = t.y;
    // Right and bottom are inclusive, hence the -1.
    b.destRight = t.x + t.width - 1;
    b.destBottom = t.y + t.height - 1;
    b.width = t.width;
    b.height = t.height;
    b.bitsPerPixel = 32;
    b.compressed = TRUE;
    b.bitmapDataStream = out;
    b.bitmapLength = size;
    b.cbCompMainBodySize = size;
    b.cbScanWidth = t.width * 4;
    b.cbUncompressedSize = t.width * t.height * 4;
    batch.push_back(b);
    batch_size += size + kBitmapOverhead;
  }
  // Sends whatever the last batch holds; with no tiles nothing is sent and the result is true.
  return flush();
}

}  // namespace kavu::platform
