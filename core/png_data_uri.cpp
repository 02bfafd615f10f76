#include "core/png_data_uri.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>
#include <png.h>

#include "core/error.hpp"

namespace kelvo::png {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

// The simplified writer keeps its state behind `opaque`; this frees it on every path
// (freeing twice is harmless).
struct ImageGuard {
    png_image& image;
    ~ImageGuard() { png_image_free(&image); }
};

// The encoded file in a buffer sized for the worst case, so that the image is
// compressed once. The buffer is left uninitialised: only the bytes written are touched.
struct Encoded {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.get(), size}; }
};

Encoded encode(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    ImageGuard guard{image};
    // libpng reads width x height x 4 bytes; a shorter buffer would be read past its end.
    // An empty image is left to libpng, which names what it refuses.
    if (width > 0 && height > 0 && rgba.size() / 4 / width < height) {
        fail("PNG encode: {} bytes do not hold {} x {} RGBA pixels", rgba.size(), width, height);
    }
    // libpng's PNG_IMAGE_PNG_SIZE_MAX forms the image size in 32 bits, which wraps from a
    // gigabyte of pixels on; the same bound is formed here from a 64-bit size. The rows
    // with their filter bytes are at most the pixels plus one byte per row: no wrap.
    const std::uint64_t filtered = (std::uint64_t{4} * width + 1) * height;
    const std::uint64_t bound = PNG_IMAGE_PNG_SIZE_MAX_(image, PNG_ZLIB_MAX_SIZE(filtered));
    Encoded out;
    out.bytes.reset(new (std::nothrow) std::uint8_t[bound]);
    if (!out.bytes) fail("PNG encode: no memory for {} bytes of PNG", bound);
    png_alloc_size_t size = bound;
    // An empty image has no pixel buffer; libpng would refuse the null pointer before it
    // names what is wrong with the image.
    static constexpr std::uint8_t kNoPixels[4] = {};
    const std::uint8_t* pixels = rgba.empty() ? kNoPixels : rgba.data();
    if (!png_image_write_to_memory(&image, out.bytes.get(), &size, 0, pixels, 0, nullptr)) {
        fail("PNG encode: {}", image.message[0] != '\0' ? image.message : "the PNG did not fit its buffer");
    }
    out.size = size;
    return out;
}

}  // namespace

std::vector<std::uint8_t> blank_rgba(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t kLargestSide = 0x7fffffff;  // PNG's limit on either side
    if (width > kLargestSide || height > kLargestSide) {
        fail("PNG encode: a raster of {} x {} pixels is larger than PNG allows", width, height);
    }
    // Both sides below 2^31: the byte count cannot wrap.
    const std::uint64_t bytes = 4 * width * height;
    try {
        return std::vector<std::uint8_t>(bytes, 0);
    } catch (const std::exception&) {
        fail("PNG encode: no memory for a raster of {} x {} pixels", width, height);
    }
}

std::vector<std::uint8_t> encode_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    const Encoded png = encode(rgba, width, height);
    return {png.span().begin(), png.span().end()};
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock takes an int length and pads every call; chunks of a multiple of 3
    // bytes keep the padding to the very end.
    constexpr std::size_t kChunk = std::size_t{3} << 20;
    const std::size_t start = out.size();
    const std::size_t encoded = (bytes.size() + 2) / 3 * 4;
    out.resize(start + encoded + 1);  // room for the terminating NUL the encoder writes
    auto* to = reinterpret_cast<unsigned char*>(out.data() + start);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        to += EVP_EncodeBlock(to, bytes.data() + at, static_cast<int>(n));
    }
    out.resize(start + encoded);
}

std::string data_uri(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    const Encoded png = encode(rgba, width, height);
    std::string uri;
    uri.reserve(kPrefix.size() + (png.size + 2) / 3 * 4 + 1);
    uri.append(kPrefix);
    append_base64(uri, png.span());
    return uri;
}

}  // namespace kelvo::png
