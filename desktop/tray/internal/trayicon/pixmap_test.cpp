/*
 * Checks the decoder against the shipped icon, empty input and broken input. The icon test samples
 * known pixels and then scans the half-transparent ones, which is where byte order and
 * premultiplied colour would show. It depends on the artwork: an icon redrawn in other colours or
 * another size needs new numbers here.
 */
#include "trayicon/pixmap.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace trayicon {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Pixmap, ShippedIconIsStraightARGBFromTheHighBytes) {
  auto png = bytesOf(testing_support::ReadFile(TAVRIN_ICON_PNG));
  auto pixmap = PixmapFromPNG(png);
  ASSERT_TRUE(pixmap.has_value()) << pixmap.error().Message();
  EXPECT_EQ(pixmap->Width, 128);
  EXPECT_EQ(pixmap->Height, 128);
  // 128 x 128 pixels of 4 bytes each.
  ASSERT_EQ(pixmap->Data.size(), 65536u);
  auto at = [&](int x, int y) { return &pixmap->Data[(y * 128 + x) * 4]; };
  // A transparent corner, the blue field, the white bar, the amber dot.
  EXPECT_EQ(at(0, 0)[0], 0);
  // Byte 0 is alpha, 1 red, 2 green and 3 blue, so a decoder that left the bytes as RGBA would
  // fail here.
  const uint8_t* blue = at(10, 64);
  EXPECT_EQ(blue[0], 255);
  EXPECT_LT(blue[1], 0x40);
  EXPECT_GT(blue[3], 0xB0);
  const uint8_t* white = at(64, 36);
  EXPECT_EQ(std::vector<uint8_t>(white, white + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
  const uint8_t* amber = at(95, 92);
  EXPECT_EQ(std::vector<uint8_t>(amber, amber + 4), (std::vector<uint8_t>{255, 0xFF, 0xB3, 0x1F}));
  // Soft edges (the rounded corners) keep their straight colour: blue, not
  // darkened by their alpha as premultiplied colour would be.
  int softEdges = 0;
  for (size_t i = 0; i < pixmap->Data.size(); i += 4) {
    const uint8_t* px = &pixmap->Data[i];
    if (px[0] == 0 || px[0] == 255) continue;
    ++softEdges;
    // A failure prints the pixel's index: 300 is x 44, y 2 in rows of 128.
    EXPECT_LT(px[1], 0x40) << i / 4;
    EXPECT_GT(px[3], 0xB0) << i / 4;
  }
  // Without this an icon with no soft edges would pass, the loop having checked nothing.
  EXPECT_GT(softEdges, 20);
}

TEST(Pixmap, EmptyBytesGiveTheEmptyPixmap) {
  auto pixmap = PixmapFromPNG({});
  ASSERT_TRUE(pixmap.has_value());
  EXPECT_EQ(pixmap->Width, 0);
  EXPECT_EQ(pixmap->Height, 0);
  EXPECT_TRUE(pixmap->Data.empty());
}

TEST(Pixmap, UndecodableBytesAreAnError) {
  auto png = bytesOf(testing_support::ReadFile(TAVRIN_ICON_PNG));
  // The cut PNG keeps its signature and header, 33 bytes together, so it fails at a later step
  // than the text does.
  for (auto bad : {bytesOf("not a png"), std::vector<uint8_t>(png.begin(), png.begin() + 100)}) {
    auto pixmap = PixmapFromPNG(bad);
    ASSERT_FALSE(pixmap.has_value());
    EXPECT_FALSE(pixmap.error().Message().empty());
  }
}

}  // namespace
}  // namespace trayicon
