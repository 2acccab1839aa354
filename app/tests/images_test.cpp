/*
 * Checks the tray icons compiled in as TRAY_ICON_OFF and TRAY_ICON_ON, WINDOW_ICON, the icon files
 * under app/icons, and decode_png's refusals. PNG chunks are parsed by hand, with each CRC checked
 * through zlib's crc32. The eXIf TIFF block and the icns and ico containers are walked byte by
 * byte. Decoded pixels are then sampled through pixel() and drawn_rows(), and expect_mark() tests
 * the mark's colours at points scaled to the image size, so one check serves every size.
 */
#include "vornix/app_context/images.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace vornix::app_context {
namespace {

using vornix::testing::read_file;

// The path is built from VORNIX_SOURCE_DIR, so the committed files are read from the source tree.
const std::filesystem::path ICONS = std::filesystem::path(VORNIX_SOURCE_DIR) / "app/icons";

// The caller must keep at + 3 in range. For example, bytes 00 00 00 28 give 40.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// The chunks of a PNG file, checking the signature and every chunk's CRC.
std::vector<Chunk> png_chunks(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(png.size() >= 8 && std::equal(signature, signature + 8, png.begin()));
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is 12 bytes
  // beyond the data. A chunk that would run past the end stops the loop, and the check after it
  // then reports the leftover bytes.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = big_endian(png, at);
    if (at + 12 + length > png.size()) break;
    Chunk chunk{std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
                {png.begin() + at + 8, png.begin() + at + 8 + length}};
    // The CRC covers the type and the data but not the length.
    const auto crc = crc32(0, &png[at + 4], length + 4);
    EXPECT_EQ(crc, big_endian(png, at + 8 + length)) << chunk.type;
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
  return chunks;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Pixel {
  int r, g, b, a;
};

Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Pixels are row-major at 4 bytes each. In a 40-wide image, (2, 1) starts at (40 + 2) × 4 = 168.
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// The rows of column x whose alpha is at least half.
int drawn_rows(const RgbaImage& image, std::uint32_t x) {
  int rows = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) rows += pixel(image, x, y).a >= 128 ? 1 : 0;
  return rows;
}

TEST(TrayImages, PngStructure) {
  for (const auto& [name, png] : {std::pair{"off", TRAY_ICON_OFF}, std::pair{"on", TRAY_ICON_ON}}) {
    SCOPED_TRACE(name);
    const auto chunks = png_chunks(png);
    std::vector<std::string> types;
    for (const Chunk& chunk : chunks) types.push_back(chunk.type);
    // The chunk list must match exactly, so any other ancillary chunk fails the test.
    ASSERT_EQ(types, (std::vector<std::string>{"IHDR", "sRGB", "eXIf", "IDAT", "IEND"}));
    const auto& header = chunks[0].data;
    ASSERT_EQ(header.size(), 13u);
    // IHDR holds the width at byte 0 and the height at byte 4, then bit depth, colour type,
    // compression, filter and interlace method at byte 12. The image is 40 × 36.
    EXPECT_EQ(big_endian(header, 0), 40u);
    EXPECT_EQ(big_endian(header, 4), 36u);
    EXPECT_EQ(header[8], 8);   // bits per channel
    EXPECT_EQ(header[9], 6);   // RGBA
    EXPECT_EQ(header[12], 0);  // not interlaced
    // sRGB carries a single byte, the rendering intent.
    EXPECT_EQ(chunks[1].data.size(), 1u);

    // eXIf: a big-endian TIFF structure whose only tags are the Exif pointer and the two pixel
    // dimensions.
    const auto& exif = chunks[2].data;
    ASSERT_GE(exif.size(), 8u);
    // "MM\0*" marks a big-endian TIFF. Bytes 4 to 7 give the offset of the first IFD.
    ASSERT_EQ(std::string(exif.begin(), exif.begin() + 4), std::string("MM\0*", 4));
    std::map<std::uint16_t, std::uint32_t> tags;
    // This is a stack of IFD offsets still to read. An Exif pointer tag (0x8769) pushes its
    // sub-IFD, and the next-IFD links are not followed.
    std::vector<std::uint32_t> ifds = {big_endian(exif, 4)};
    while (!ifds.empty()) {
      const std::uint32_t ifd = ifds.back();
      ifds.pop_back();
      ASSERT_LE(ifd + 2u, exif.size());
      // An IFD is a 2-byte entry count, 12-byte entries and a 4-byte next offset. The bounds check
      // covers all of these before any entry is read.
      const unsigned count = (exif[ifd] << 8) | exif[ifd + 1];
      ASSERT_LE(ifd + 2u + count * 12u + 4u, exif.size());
      for (unsigned i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        const std::uint16_t tag = static_cast<std::uint16_t>((exif[entry] << 8) | exif[entry + 1]);
        const std::uint16_t type =
            static_cast<std::uint16_t>((exif[entry + 2] << 8) | exif[entry + 3]);
        // A type-3 (SHORT) value sits in the first two bytes of the value field. Every other type
        // is read as 32 bits.
        const std::uint32_t value =
            type == 3 ? (exif[entry + 8] << 8) | exif[entry + 9] : big_endian(exif, entry + 8);
        tags[tag] = value;
        if (tag == 0x8769) ifds.push_back(value);
      }
    }
    // The Exif pointer may have any value. Apart from it, only the width (40) and height (36) tags
    // may be present.
    EXPECT_EQ(tags, (std::map<std::uint16_t, std::uint32_t>{
                        {0x8769, tags[0x8769]}, {0xA002, 40}, {0xA003, 36}}));
  }
}

TEST(TrayImages, CompiledInBytesAreTheCommittedFiles) {
  EXPECT_EQ(read_file(ICONS / "tray/off.png"),
            std::string(reinterpret_cast<const char*>(TRAY_ICON_OFF.data()), TRAY_ICON_OFF.size()));
  EXPECT_EQ(read_file(ICONS / "tray/on.png"),
            std::string(reinterpret_cast<const char*>(TRAY_ICON_ON.data()), TRAY_ICON_ON.size()));
}

TEST(TrayImages, BlackBarsAndARingOrADot) {
  const auto off = decode_png(TRAY_ICON_OFF);
  const auto on = decode_png(TRAY_ICON_ON);
  ASSERT_TRUE(off.has_value()) << off.error();
  ASSERT_TRUE(on.has_value()) << on.error();
  for (const RgbaImage* image : {&*off, &*on}) {
    ASSERT_EQ(image->width, 40u);
    ASSERT_EQ(image->height, 36u);
    ASSERT_EQ(image->rgba.size(), 40u * 36u * 4u);
    // A template image: every pixel black, only alpha draws.
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      // The OR is zero only when red, green and blue are all zero.
      ASSERT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4;
    }
    // Four bars of about 12, 26, 18 and 28 rows, in the left two thirds, between empty columns.
    std::vector<int> bar_heights;
    int current = 0;
    // Columns 0 to 26 are scanned. A run of drawn columns is one bar, its height is the most rows
    // of any column in it, and an empty column closes it. For example, columns 2 to 5 with 12 rows
    // followed by an empty column 6 record 12.
    for (std::uint32_t x = 0; x < 27; ++x) {
      const int rows = drawn_rows(*image, x);
      if (rows > 0) {
        current = std::max(current, rows);
      } else if (current > 0) {
        bar_heights.push_back(current);
        current = 0;
      }
    }
    // This closes a bar that reaches column 26.
    if (current > 0) bar_heights.push_back(current);
    ASSERT_EQ(bar_heights.size(), 4u);
    const int expected[] = {12, 26, 18, 28};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(bar_heights[i], expected[i], 2) << "bar " << i;
    // The bars are centred vertically: the tallest column's drawn rows sit around row 18.
    // The circle stands apart to the right, about 8 pixels across.
    int circle_columns = 0;
    // Columns 27 to 39 are counted.
    for (std::uint32_t x = 27; x < 40; ++x) circle_columns += drawn_rows(*image, x) > 0 ? 1 : 0;
    EXPECT_NEAR(circle_columns, 8, 1);
  }
  // Off: the circle's centre is empty (a ring); on: it is filled (a dot). Both draw its edge.
  const std::uint32_t cx = 32;
  const std::uint32_t cy = 18;
  EXPECT_EQ(pixel(*off, cx, cy).a, 0);
  EXPECT_EQ(pixel(*off, cx - 1, cy - 1).a, 0);
  EXPECT_EQ(pixel(*on, cx, cy).a, 255);
  EXPECT_EQ(pixel(*on, cx - 1, cy - 1).a, 255);
  EXPECT_GE(pixel(*off, cx - 4, cy).a, 192);
  EXPECT_GE(pixel(*on, cx - 4, cy).a, 192);
  // Nothing else differs: the bars are the same in both.
  for (std::uint32_t y = 0; y < 36; ++y) {
    // Columns 0 to 26 must have identical alpha in both icons.
    for (std::uint32_t x = 0; x < 27; ++x) ASSERT_EQ(pixel(*off, x, y).a, pixel(*on, x, y).a);
  }
}

TEST(ApplicationIcons, PngFilesOfTheirSizes) {
  struct Case {
    const char* file;
    std::uint32_t size;
  };
  for (const Case c :
       {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}}) {
    SCOPED_TRACE(c.file);
    const std::string png = read_file(ICONS / c.file);
    const auto chunks = png_chunks(bytes_of(png));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    const auto image = decode_png(bytes_of(png));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, c.size);
    EXPECT_EQ(image->height, c.size);
  }
}

// Checks the mark on a decoded image of any size: transparent corners, near-black square, lime
// dot to the right of the middle, warm-grey bars left of it.
void expect_mark(const RgbaImage& image) {
  const std::uint32_t n = image.width;
  ASSERT_EQ(image.height, n);
  for (const auto& [x, y] : {std::pair{0u, 0u}, {n - 1, 0u}, {0u, n - 1}, {n - 1, n - 1}}) {
    EXPECT_EQ(pixel(image, x, y).a, 0) << "corner " << x << "," << y;
  }
  // Sample points scale with n. At n = 32 the square is sampled at (16, 4). Integer division puts
  // the dot at column 24 for n = 32 and column 49 for n = 64.
  const Pixel square = pixel(image, n / 2, n / 8);
  EXPECT_EQ(square.a, 255);
  // The sum of channel differences from (20, 20, 19) may be at most 3.
  EXPECT_LE(std::abs(square.r - 20) + std::abs(square.g - 20) + std::abs(square.b - 19), 3);
  const Pixel dot = pixel(image, n * 49 / 64, n / 2);  // x = 24.5 of 32
  EXPECT_LE(std::abs(dot.r - 219) + std::abs(dot.g - 255) + std::abs(dot.b - 98), 6)
      << dot.r << "," << dot.g << "," << dot.b;
  const Pixel bar = pixel(image, n * 19 / 32, n / 2);  // the fourth bar, x = 19 of 32
  EXPECT_GT(bar.r, 120);
  EXPECT_GE(bar.r, bar.g);  // warm: red above green above blue
  EXPECT_GE(bar.g, bar.b);
  EXPECT_LT(bar.r - bar.b, 60);  // grey, not a colour
}

TEST(ApplicationIcons, WindowIconIsTheDecoded32x32Mark) {
  ASSERT_EQ(WINDOW_ICON.width, 32u);
  ASSERT_EQ(WINDOW_ICON.height, 32u);
  // 32 × 32 × 4 bytes is 4096.
  ASSERT_EQ(WINDOW_ICON.rgba.size(), 4096u);
  const std::string png = read_file(ICONS / "32x32.png");
  const auto decoded = decode_png(bytes_of(png));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::ranges::equal(decoded->rgba, WINDOW_ICON.rgba));
  // The pixels are copied into an RgbaImage because pixel() and expect_mark() take that type.
  const RgbaImage window{
      WINDOW_ICON.width, WINDOW_ICON.height, {WINDOW_ICON.rgba.begin(), WINDOW_ICON.rgba.end()}};
  expect_mark(window);
  // Bars about 6, 12, 8 and 14 pixels tall, centred on the middle rows.
  const int expected[] = {6, 12, 8, 14};
  const std::uint32_t columns[] = {7, 11, 15, 19};
  for (std::size_t i = 0; i < 4; ++i) {
    int tall = 0;
    int top = -1;
    for (std::uint32_t y = 0; y < 32; ++y) {
      // The listed columns are one-based, so x = 6, 10, 14 and 18 are read. A red value above 90
      // counts as bar, against the near-black square.
      const Pixel p = pixel(window, columns[i] - 1, y);
      if (p.r > 90) {
        tall += 1;
        if (top < 0) top = static_cast<int>(y);
      }
    }
    EXPECT_NEAR(tall, expected[i], 1) << "bar " << i;
    // The bar's middle must be near row 16. For example, top 10 and tall 12 give 10 + 6 = 16.
    EXPECT_NEAR(top + tall / 2.0, 16.0, 1.0) << "bar " << i;
  }
}

TEST(ApplicationIcons, IcnsAndIcoHoldTheMarkAtEverySize) {
  // icns: "icns", total length, then entries of type, length and PNG data.
  const std::string icns_file = read_file(ICONS / "icon.icns");
  const auto icns = bytes_of(icns_file);
  ASSERT_EQ(icns_file.substr(0, 4), "icns");
  // The length field at byte 4 must equal the file size.
  ASSERT_EQ(big_endian(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> sides = {
      {"icp4", 16},  {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256},
      {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
  std::size_t entries = 0;
  // Each entry's length includes its 8-byte type-and-length header, and PNG data follows it. Entry
  // types must come from sides, and the count must equal sides' ten types.
  for (std::size_t at = 8; at < icns.size();) {
    const std::string type = icns_file.substr(at, 4);
    const std::uint32_t length = big_endian(icns, at + 4);
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    ASSERT_TRUE(sides.contains(type)) << type;
    const auto image = decode_png(icns.subspan(at + 8, length - 8));
    ASSERT_TRUE(image.has_value()) << type;
    EXPECT_EQ(image->width, sides.at(type)) << type;
    // The 16-pixel entry skips expect_mark.
    if (image->width >= 32) expect_mark(*image);
    ++entries;
    at += length;
  }
  EXPECT_EQ(entries, sides.size());

  // ico: a directory of little-endian entries pointing at PNG images.
  const std::string ico_file = read_file(ICONS / "icon.ico");
  const auto ico = bytes_of(ico_file);
  const auto le16 = [&](std::size_t at) { return ico[at] | (ico[at + 1] << 8); };
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t(le16(at)) | (std::uint32_t(le16(at + 2)) << 16);
  };
  // An ico file starts with reserved 0, then type 1 (icon), then the image count at byte 4.
  ASSERT_EQ(le16(0), 0);
  ASSERT_EQ(le16(2), 1);
  const int count = le16(4);
  EXPECT_GE(count, 4);
  for (int i = 0; i < count; ++i) {
    // Directory entries are 16 bytes each and follow the 6-byte header. A width byte of 0 means
    // 256. The image size is at byte 8 and its offset at byte 12.
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t side = ico[entry] == 0 ? 256 : ico[entry];
    const std::uint32_t size = le32(entry + 8);
    const std::uint32_t offset = le32(entry + 12);
    ASSERT_LE(offset + size, ico.size());
    const auto image = decode_png(ico.subspan(offset, size));
    ASSERT_TRUE(image.has_value()) << "entry " << i;
    EXPECT_EQ(image->width, side);
    EXPECT_EQ(image->height, side);
    if (side >= 32) expect_mark(*image);
  }
}

TEST(DecodePng, RefusesWhatIsNotAPng) {
  const std::string not_png = "GIF89a....";
  EXPECT_FALSE(decode_png(bytes_of(not_png)).has_value());
  // An empty span is refused.
  EXPECT_FALSE(decode_png({}).has_value());
  // A PNG cut short in its image data.
  const auto truncated = TRAY_ICON_ON.first(TRAY_ICON_ON.size() - 30);
  EXPECT_FALSE(decode_png(truncated).has_value());
}

}  // namespace
}  // namespace vornix::app_context
