/*
 * Turns picture files into plain Bitmap pixels and back into PNG, with Leptonica doing the
 * decoding, scaling and encoding. Loading tries Leptonica first, turns a JPEG upright by its EXIF
 * orientation, and flattens the result to RGB. A file Leptonica cannot read goes to libheif when
 * that support is built in. Scaling and PNG encoding take the opposite way first: the Bitmap
 * becomes a PIX, Leptonica works on it, and the result is copied out. Failures come back as an
 * empty optional.
 */
#include <leptonica/allheaders.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "system_parts.h"

#ifdef OCR_HELPER_HAVE_HEIF
#include <libheif/heif.h>
#endif

namespace ocr_helper {
namespace {

// pixDestroy wants the address of a pointer so that it can null it. Here it nulls only the
// parameter's copy, which is enough because the unique_ptr is giving the pointer up anyway.
struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// The severity is a setting of the whole Leptonica library, so the public functions that use
// Leptonica call this before anything that might print.
void quiet() { setMsgSeverity(L_SEVERITY_NONE); }

// Any Leptonica picture as RGB; transparent parts shown over white, as a viewer shows them.
std::optional<Bitmap> to_bitmap(PIX* source) {
  // The conversion yields a PIX of its own, so the source stays with the caller. From here on
  // every picture has one 32-bit word per pixel, whatever its depth or colormap was.
  PixPtr rgba(pixConvertTo32(source));
  if (!rgba) return std::nullopt;
  PixPtr opaque;
  PIX* pix = rgba.get();
  // Four samples per pixel mean there is an alpha channel to blend away. The background 0xffffff00
  // is white, since red, green and blue sit in the upper three bytes of a word.
  if (pixGetSpp(pix) == 4) {
    opaque.reset(pixAlphaBlendUniform(pix, 0xffffff00));
    if (!opaque) return std::nullopt;
    pix = opaque.get();
  }
  Bitmap bitmap;
  bitmap.width = static_cast<int>(pixGetWidth(pix));
  bitmap.height = static_cast<int>(pixGetHeight(pix));
  bitmap.channels = 3;
  bitmap.stride = static_cast<size_t>(bitmap.width) * 3;
  // Taken from the picture as it was passed in, not from the converted copies. It is 0 when no
  // resolution was recorded.
  bitmap.dpi = pixGetXRes(source);
  bitmap.pixels.resize(bitmap.stride * static_cast<size_t>(bitmap.height));
  const l_uint32* words = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = 0; y < bitmap.height; ++y) {
    uint8_t* row = bitmap.pixels.data() + y * bitmap.stride;
    for (int x = 0; x < bitmap.width; ++x) {
      // Leptonica rows are wpl words apart. Shifting the whole word, instead of addressing its
      // bytes, gives the right colours on either byte order.
      const l_uint32 w = words[y * wpl + x];
      row[3 * x] = static_cast<uint8_t>(w >> L_RED_SHIFT);
      row[3 * x + 1] = static_cast<uint8_t>(w >> L_GREEN_SHIFT);
      row[3 * x + 2] = static_cast<uint8_t>(w >> L_BLUE_SHIFT);
    }
  }
  return bitmap;
}

// One channel becomes an 8-bit gray PIX; any other count is read as RGB from the first three bytes
// of each pixel, so a fourth byte is ignored and the result is opaque. The bitmap must hold height
// rows of stride bytes, which is not checked here.
PixPtr to_pix(const Bitmap& bitmap) {
  const bool gray = bitmap.channels == 1;
  PixPtr pix(pixCreate(bitmap.width, bitmap.height, gray ? 8 : 32));
  if (!pix) return nullptr;
  l_uint32* words = pixGetData(pix.get());
  const int wpl = pixGetWpl(pix.get());
  for (int y = 0; y < bitmap.height; ++y) {
    const uint8_t* row = bitmap.pixels.data() + y * bitmap.stride;
    l_uint32* line = words + y * wpl;
    for (int x = 0; x < bitmap.width; ++x) {
      if (gray) {
        // Leptonica packs gray bytes into 32-bit words, so on a little-endian machine they do not
        // lie in plain address order. The macro accounts for that; a memcpy of the row would
        // scramble each group of four pixels.
        SET_DATA_BYTE(line, x, row[x]);
        continue;
      }
      const uint8_t* p = row + x * bitmap.channels;
      line[x] = static_cast<l_uint32>(p[0]) << L_RED_SHIFT | static_cast<l_uint32>(p[1]) << L_GREEN_SHIFT |
                static_cast<l_uint32>(p[2]) << L_BLUE_SHIFT | 0xffu << L_ALPHA_SHIFT;
    }
  }
  if (bitmap.dpi > 0) pixSetResolution(pix.get(), static_cast<l_int32>(bitmap.dpi), static_cast<l_int32>(bitmap.dpi));
  return pix;
}

#ifdef OCR_HELPER_HAVE_HEIF
std::optional<Bitmap> load_heif(const std::string& path) {
  // Releases whatever was obtained on every way out of the function, the image and handle before
  // the context.
  struct Context {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ~Context() {
      if (image) heif_image_release(image);
      if (handle) heif_image_handle_release(handle);
      heif_context_free(ctx);
    }
  } c;
  // The steps run strictly in this order, each needing what the one before produced; the first
  // that fails stops the chain.
  if (c.ctx == nullptr || heif_context_read_from_file(c.ctx, path.c_str(), nullptr).code != heif_error_Ok ||
      heif_context_get_primary_image_handle(c.ctx, &c.handle).code != heif_error_Ok ||
      heif_decode_image(c.handle, &c.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
          heif_error_Ok)
    return std::nullopt;
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(c.image, heif_channel_interleaved, &stride);
  Bitmap bitmap;
  bitmap.width = heif_image_get_width(c.image, heif_channel_interleaved);
  bitmap.height = heif_image_get_height(c.image, heif_channel_interleaved);
  // Checked before the sizes are used: a negative width would turn into a huge size_t in the
  // stride.
  if (data == nullptr || bitmap.width <= 0 || bitmap.height <= 0) return std::nullopt;
  bitmap.channels = 3;
  bitmap.stride = static_cast<size_t>(bitmap.width) * 3;
  bitmap.pixels.resize(bitmap.stride * static_cast<size_t>(bitmap.height));
  // libheif may pad its rows, so they are copied one by one from its stride to the tight one.
  for (int y = 0; y < bitmap.height; ++y)
    std::memcpy(bitmap.pixels.data() + y * bitmap.stride, data + static_cast<size_t>(y) * stride, bitmap.stride);
  return bitmap;
}
#endif

// A photograph's picture turned the way the camera says it was held.
PixPtr upright(PixPtr pix, int orientation) {
  // pixRotateOrth counts quarter turns clockwise. Orientations 5 and 7 are mirrored as well as
  // turned, so they need a turn followed by a flip, and the turn is checked because the flip needs
  // a picture. For 5, a stored pixel (x, y) ends at (y, x).
  switch (orientation) {
    case 2: return PixPtr(pixFlipLR(nullptr, pix.get()));
    case 3: return PixPtr(pixRotateOrth(pix.get(), 2));
    case 4: return PixPtr(pixFlipTB(nullptr, pix.get()));
    case 5: {
      PixPtr turned(pixRotateOrth(pix.get(), 1));
      return turned ? PixPtr(pixFlipLR(nullptr, turned.get())) : nullptr;
    }
    case 6: return PixPtr(pixRotateOrth(pix.get(), 1));
    case 7: {
      PixPtr turned(pixRotateOrth(pix.get(), 1));
      return turned ? PixPtr(pixFlipTB(nullptr, turned.get())) : nullptr;
    }
    case 8: return PixPtr(pixRotateOrth(pix.get(), 3));
    // Orientation 1 and values outside 1 to 8 hand the same picture back untouched.
    default: return pix;
  }
}

}  // namespace

// Walks the JPEG's segments from the start until it meets the EXIF one, then searches that
// segment's first directory for the orientation tag. Anything missing, cut short or malformed
// gives 1, so the caller needs no error path.
int jpeg_orientation(std::string_view jpeg) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(jpeg[at]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return 1;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
    const uint8_t marker = byte(at + 1);
    // The length is big-endian and counts its own two bytes but not the marker. A length of 34
    // therefore means 32 bytes of payload, with the next marker 36 bytes after this one.
    const size_t length = static_cast<size_t>(byte(at + 2)) << 8 | byte(at + 3);
    if (marker == 0xDA || length < 2 || at + 2 + length > jpeg.size()) break;  // image data, or damaged
    const std::string_view segment = jpeg.substr(at + 4, length - 2);
    at += 2 + length;
    // 14 bytes are the 6 of the Exif prefix plus the 8 of a TIFF header. Other segments, including
    // APP1 ones with different content, are stepped over; at has already moved on.
    if (marker != 0xE1 || segment.size() < 14 || segment.substr(0, 6) != std::string_view("Exif\0\0", 6)) continue;
    const std::string_view tiff = segment.substr(6);
    const bool little = tiff.substr(0, 2) == "II";
    if (!little && tiff.substr(0, 2) != "MM") return 1;
    // Reads past the end give 0 instead of failing, so a directory offset pointing outside the
    // segment yields zero entries and the loop below does not run.
    auto u16 = [&](size_t p) -> uint32_t {
      if (p + 2 > tiff.size()) return 0;
      const uint32_t a = static_cast<uint8_t>(tiff[p]), b = static_cast<uint8_t>(tiff[p + 1]);
      return little ? (b << 8 | a) : (a << 8 | b);
    };
    auto u32 = [&](size_t p) -> uint32_t { return little ? (u16(p + 2) << 16 | u16(p)) : (u16(p) << 16 | u16(p + 2)); };
    if (tiff.size() < 8) return 1;
    const size_t ifd = u32(4);
    const uint32_t entries = u16(ifd);
    for (uint32_t i = 0; i < entries; ++i) {
      // A directory is a 2-byte count followed by 12-byte entries. With the directory at 8, entry
      // 0 starts at 10 and entry 1 at 22.
      const size_t entry = ifd + 2 + 12 * static_cast<size_t>(i);
      if (entry + 12 > tiff.size()) break;
      // Tag 0x0112 is the orientation and type 3 a 16-bit number. Such a value sits in the first
      // two bytes of the entry's value field in both byte orders, hence u16 at 8 and not u32.
      if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {
        const uint32_t value = u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
      }
    }
    return 1;
  }
  return 1;
}

std::optional<std::pair<int, int>> image_file_size(const std::string& path) {
  quiet();
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  // Only the header is read, so the size is known before memory is spent on the pixels.
  if (pixReadHeader(path.c_str(), &format, &width, &height, &bps, &spp, &colormap) == 0) return std::pair{width, height};
#ifdef OCR_HELPER_HAVE_HEIF
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  std::optional<std::pair<int, int>> size;
  if (ctx != nullptr && heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok)
    size = std::pair{heif_image_handle_get_width(handle), heif_image_handle_get_height(handle)};
  if (handle != nullptr) heif_image_handle_release(handle);
  if (ctx != nullptr) heif_context_free(ctx);
  return size;
#else
  return std::nullopt;
#endif
}

std::optional<Bitmap> load_image_file(const std::string& path) {
  quiet();
  if (PixPtr pix{pixRead(path.c_str())}) {
    l_int32 format = IFF_UNKNOWN;
    if (findFileFormat(path.c_str(), &format) == 0 && format == IFF_JFIF_JPEG) {
      // Cameras store the picture as the sensor saw it and note how it was held.
      std::ifstream file(path, std::ios::binary);
      // The orientation is near the start of the file, so a bounded piece is enough. A shorter
      // file is cut to the bytes really read.
      std::string head(256 * 1024, '\0');
      file.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<size_t>(file.gcount()));
      pix = upright(std::move(pix), jpeg_orientation(head));
      if (!pix) return std::nullopt;
    }
    return to_bitmap(pix.get());
  }
#ifdef OCR_HELPER_HAVE_HEIF
  return load_heif(path);
#else
  return std::nullopt;
#endif
}

std::optional<Bitmap> scale_bitmap(const Bitmap& bitmap, int width, int height) {
  quiet();
  PixPtr pix = to_pix(bitmap);
  if (!pix) return std::nullopt;
  PixPtr scaled(pixScaleToSize(pix.get(), width, height));
  // The caller gets exactly the size it asked for or nothing.
  if (!scaled || static_cast<int>(pixGetWidth(scaled.get())) != width ||
      static_cast<int>(pixGetHeight(scaled.get())) != height)
    return std::nullopt;
  auto out = to_bitmap(scaled.get());
  // 0 marks the resolution as unknown; the recognizer then sets none.
  if (out) out->dpi = 0;
  return out;
}

std::optional<std::string> encode_png(const Bitmap& bitmap) {
  quiet();
  PixPtr pix = to_pix(bitmap);
  if (!pix) return std::nullopt;
  l_uint8* data = nullptr;
  size_t size = 0;
  if (pixWriteMem(&data, &size, pix.get(), IFF_PNG) != 0 || data == nullptr) return std::nullopt;
  // The buffer belongs to Leptonica's allocator, so the bytes are copied out before lept_free
  // returns it.
  std::string png(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return png;
}

}  // namespace ocr_helper
