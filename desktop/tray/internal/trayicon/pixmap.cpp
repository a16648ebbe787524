/*
 * Decodes a PNG through libspng into 16-bit RGBA and then narrows each pixel to the four bytes,
 * alpha first, that a tray host reads.
 */
#include "trayicon/pixmap.h"

#include <spng.h>

#include <memory>

namespace trayicon {

namespace {
struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngDeleter>;

// Large enough for any tray icon, small enough that bad bytes can't make the
// decoder allocate without bound.
constexpr uint32_t kMaxSide = 4096;

errors::Error spngError(int rc) { return errors::Error(spng_strerror(rc)); }
}  // namespace

std::expected<Pixmap, errors::Error> PixmapFromPNG(std::span<const uint8_t> png) {
  if (png.empty()) return Pixmap{};

  SpngPtr ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(errors::Error("out of memory"));
  // The limits go in before the header is read, since that read is what refuses an oversized
  // image. Each later step runs only while rc is 0, so the first failure is the one reported.
  int rc = spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  if (rc == 0) rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  struct spng_ihdr ihdr {};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  size_t size = 0;
  // The size is in bytes, 8 a pixel: 128 x 128 gives 131072, so the buffer below holds 65536
  // values.
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size);
  if (rc != 0) return std::unexpected(spngError(rc));

  // RGBA16 comes out in host byte order whatever the source depth is.
  std::vector<uint16_t> rgba(size / sizeof(uint16_t));
  rc = spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
  if (rc != 0) return std::unexpected(spngError(rc));

  Pixmap pixmap;
  pixmap.Width = static_cast<int32_t>(ihdr.width);
  pixmap.Height = static_cast<int32_t>(ihdr.height);
  const size_t pixels = static_cast<size_t>(ihdr.width) * ihdr.height;
  pixmap.Data.resize(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t* px = &rgba[i * 4];
    uint8_t* out = &pixmap.Data[i * 4];
    // Shifting takes the high byte by value, so the host's byte order doesn't matter: 0x12FF
    // becomes 0x12, cut and not rounded.
    out[0] = static_cast<uint8_t>(px[3] >> 8);
    out[1] = static_cast<uint8_t>(px[0] >> 8);
    out[2] = static_cast<uint8_t>(px[1] >> 8);
    out[3] = static_cast<uint8_t>(px[2] >> 8);
  }
  return pixmap;
}

}  // namespace trayicon
