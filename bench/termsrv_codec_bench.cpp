// The RemoteFX tunings of kavu-termsrv's frame encoder side by side on picture-like
// full-screen frames (1024x768, a drifting photo-like gradient under random grain): bytes per
// frame, encode CPU per frame, and the picture quality as FreeRDP's own decoder gives it back
// (PSNR over R, G and B). One thread; the machine is shared, so the times are noisy.
#include <freerdp/codec/rfx.h>
#include <time.h>
#include <winpr/stream.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/termsrv/frame_encoder.h"
#include "tests/support/picture_frames.h"

using kavu::platform::RemoteFxTuning;

namespace {

// Each frame is 1024 x 768 pixels of four bytes (3,145,728 bytes), and every printed figure is
// averaged over the 40 frames.
constexpr int kWidth = 1024, kHeight = 768, kFrames = 40;

// Uses the calling thread's CPU clock, so sleeping and other processes on the shared machine are
// not counted; for example, 2 s and 500,000 ns gives 2000.5 ms.
double ThreadCpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Builds a fresh encoder and decoder for each tuning so no codec state carries over from the
// previous candidate, and aborts the whole run if the encoder rejects the tuning.
void Run(const char* name, const RemoteFxTuning& tuning) {
  RFX_CONTEXT* enc = rfx_context_new(TRUE);
  RFX_CONTEXT* dec = rfx_context_new(FALSE);
  rfx_context_reset(enc, kWidth, kHeight);
  rfx_context_set_pixel_format(enc, PIXEL_FORMAT_BGRX32);
  rfx_context_set_pixel_format(dec, PIXEL_FORMAT_BGRX32);
  if (!kavu::platform::TuneRemoteFx(enc, tuning)) std::abort();
  wStream* s = Stream_New(nullptr, 1 << 20);
  const size_t stride = kWidth * 4;
  std::vector<uint8_t> frame(stride * kHeight), decoded(stride * kHeight);
  double cpu = 0, psnr = 0;
  size_t bytes = 0;
  const RFX_RECT rect = {0, 0, kWidth, kHeight};
  // The picture's seed advances by 3 per frame (0, 3, …, 117), so successive frames differ the way
  // a drifting image would.
  for (int i = 0; i < kFrames; ++i) {
    kavu::testing::DrawPicture(static_cast<uint32_t>(i * 3), kWidth, kHeight, stride, frame.data());
    // The timed span covers encoding, writing and freeing the messages, but not drawing the frame
    // or decoding it.
    const double t0 = ThreadCpuMillis();
    size_t count = 0;
    RFX_MESSAGE* m = rfx_encode_messages_ex(enc, &rect, 1, frame.data(), kWidth, kHeight,
                                            static_cast<UINT32>(stride), &count, 0xFFFFFF);
    // Rewinding to 0 makes the position after the writes equal to this frame's encoded size alone.
    Stream_SetPosition(s, 0);
    for (size_t k = 0; k < count; ++k) {
      rfx_write_message(enc, s, &m[k]);
      rfx_message_free(enc, &m[k]);
    }
    // Each message is released through the context first; the array that held them is freed
    // separately afterwards.
    std::free(m);
    cpu += ThreadCpuMillis() - t0;
    bytes += Stream_GetPosition(s);
    REGION16 region;
    region16_init(&region);
    // The decoder reads back exactly the bytes written for this frame, and the updated region it
    // reports is discarded.
    rfx_process_message(dec, Stream_Buffer(s), static_cast<UINT32>(Stream_GetPosition(s)), 0, 0,
                        decoded.data(), PIXEL_FORMAT_BGRX32, static_cast<UINT32>(stride), kHeight,
                        &region);
    region16_uninit(&region);
    psnr += kavu::testing::Psnr(frame, decoded);
  }
  // The byte, CPU and PSNR totals are each divided by kFrames to print per-frame means.
  std::printf("%-34s %9.0f bytes/frame %7.2f ms CPU/frame  PSNR %5.2f dB\n", name,
              static_cast<double>(bytes) / kFrames, cpu / kFrames, psnr / kFrames);
  Stream_Free(s, TRUE);
  rfx_context_free(enc);
  rfx_context_free(dec);
}

}  // namespace

int main() {
  struct Candidate {
    const char* name;
    RemoteFxTuning tuning;
  };
  // Each tuning has a codec flag that the labels pair with RLGR3 when true, then ten luma and ten
  // chroma quantizer values; a "+N" label raises every value in that list by N.
  const Candidate candidates[] = {
      {"RLGR1, library quant (before)",
       {false, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}}},
      {"RLGR3, library quant",
       {true, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}}},
      {"RLGR3, chroma +1", {true, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, {7, 7, 7, 7, 8, 8, 9, 9, 9, 10}}},
      {"RLGR3, chroma +2",
       {true, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, {8, 8, 8, 8, 9, 9, 10, 10, 10, 11}}},
      {"RLGR3, chroma +3",
       {true, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, {9, 9, 9, 9, 10, 10, 11, 11, 11, 12}}},
      {"RLGR3, luma +1", {true, {7, 7, 7, 7, 8, 8, 9, 9, 9, 10}, {6, 6, 6, 6, 7, 7, 8, 8, 8, 9}}},
      {"RLGR3, luma +1, chroma +1",
       {true, {7, 7, 7, 7, 8, 8, 9, 9, 9, 10}, {7, 7, 7, 7, 8, 8, 9, 9, 9, 10}}},
      {"RLGR3, luma +1, chroma +2",
       {true, {7, 7, 7, 7, 8, 8, 9, 9, 9, 10}, {8, 8, 8, 8, 9, 9, 10, 10, 10, 11}}},
      {"RLGR3, luma +1, chroma +3",
       {true, {7, 7, 7, 7, 8, 8, 9, 9, 9, 10}, {9, 9, 9, 9, 10, 10, 11, 11, 11, 12}}},
      {"RLGR3, luma fine bands +1, chroma +3",
       {true, {6, 6, 6, 6, 7, 7, 8, 9, 9, 10}, {9, 9, 9, 9, 10, 10, 11, 11, 11, 12}}},
      {"RLGR3, luma +2, chroma +4",
       {true, {8, 8, 8, 8, 9, 9, 10, 10, 10, 11}, {10, 10, 10, 10, 11, 11, 12, 12, 12, 13}}},
      {"chosen (the encoder's)", kavu::platform::kRemoteFxTuning},
  };
  std::printf("%d picture-like frames of %dx%d each\n", kFrames, kWidth, kHeight);
  // All candidates run one after another in this single thread, each on its own newly drawn
  // sequence of frames.
  for (const Candidate& c : candidates) Run(c.name, c.tuning);
  return 0;
}
