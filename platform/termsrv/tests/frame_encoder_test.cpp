/*
 * Tests FrameEncoder end to end on full 1024x768 frames. The encoder sends RemoteFX surface bits
 * to a FakeClient that records each message. FreeRDP's own RemoteFX decoder then turns the
 * messages back into pixels, which are compared with the source. Reset must succeed on the
 * client's context before Send is called.
 */
#include "platform/termsrv/frame_encoder.h"

#include <freerdp/codec/rfx.h>
#include <freerdp/freerdp.h>
#include <freerdp/update.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/picture_frames.h"

namespace kavu::platform {
namespace {

constexpr int kWidth = 1024, kHeight = 768;
constexpr size_t kStride = kWidth * 4;

// A client's side of the library's update calls: what the encoder sent, in order.
struct FakeClient {
  rdpContext context{};  // first: the encoder's calls come back with its address
  std::unique_ptr<rdpUpdate> update = std::make_unique<rdpUpdate>();
  std::vector<std::string> surface_bits;

  FakeClient() {
    context.settings = freerdp_settings_new(FREERDP_SETTINGS_SERVER_MODE);
    // The test expects Reset to choose RemoteFX with this setting, which remote_fx() checks below.
    context.settings->RemoteFxCodec = TRUE;
    context.settings->SurfaceFrameMarkerEnabled = TRUE;
    context.settings->MultifragMaxRequestSize = 0xFFFFFF;
    context.update = update.get();
    update->context = &context;
    update->SurfaceBits = [](rdpContext* c, const SURFACE_BITS_COMMAND* cmd) -> BOOL {
      // The cast back to FakeClient works because context is the struct's first member. The bytes
      // go into an owned string so they can be decoded after Send returns.
      reinterpret_cast<FakeClient*>(c)->surface_bits.emplace_back(
          reinterpret_cast<const char*>(cmd->bmp.bitmapData), cmd->bmp.bitmapDataLength);
      return TRUE;
    };
    // Frame markers are accepted and ignored, since only surface bits are checked.
    update->SurfaceFrameMarker = [](rdpContext*, const SURFACE_FRAME_MARKER*) -> BOOL {
      return TRUE;
    };
  }
  ~FakeClient() { freerdp_settings_free(context.settings); }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
};

// Picture-like full-screen frames, decoded by the RDP library's own RemoteFX decoder as a
// client does: the picture comes back at the library quantisation's quality, coded with the
// entropy coder the other servers use.
TEST(FrameEncoderTest, PictureFramesComeBackWithinQualityThroughRlgr3) {
  FakeClient client;
  FrameEncoder encoder;
  ASSERT_TRUE(encoder.Reset(&client.context, kWidth, kHeight));
  ASSERT_TRUE(encoder.remote_fx());
  std::unique_ptr<RFX_CONTEXT, void (*)(RFX_CONTEXT*)> decoder(rfx_context_new(FALSE),
                                                               rfx_context_free);
  ASSERT_NE(decoder, nullptr);
  rfx_context_set_pixel_format(decoder.get(), PIXEL_FORMAT_BGRX32);
  std::vector<uint8_t> frame(kStride * kHeight), decoded(kStride * kHeight);
  constexpr int kFrames = 4;
  for (int step = 0; step < kFrames; ++step) {
    testing::DrawPicture(static_cast<uint32_t>(step * 3), kWidth, kHeight, kStride, frame.data());
    client.surface_bits.clear();
    ASSERT_TRUE(encoder.Send(frame.data(), kStride, {{0, 0, kWidth, kHeight}}));
    ASSERT_FALSE(client.surface_bits.empty());
    // Clearing decoded first makes any area the messages fail to cover count against the PSNR.
    std::fill(decoded.begin(), decoded.end(), 0);
    for (const std::string& bits : client.surface_bits) {
      REGION16 region;
      region16_init(&region);
      const bool ok =
          rfx_process_message(decoder.get(), reinterpret_cast<const BYTE*>(bits.data()),
                              static_cast<UINT32>(bits.size()), 0, 0, decoded.data(),
                              PIXEL_FORMAT_BGRX32, static_cast<UINT32>(kStride), kHeight, &region);
      region16_uninit(&region);
      ASSERT_TRUE(ok) << "frame " << step;
    }
    // The decoder must report RLGR3, and the picture must reach at least 40 dB PSNR against the
    // source.
    EXPECT_EQ(decoder->mode, RLGR3) << "frame " << step;
    EXPECT_GE(testing::Psnr(frame, decoded), 40.0) << "frame " << step;
  }
}

}  // namespace
}  // namespace kavu::platform
