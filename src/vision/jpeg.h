#pragma once

// The engine's only image decoder: sequential (baseline and extended-sequential) Huffman-coded
// JPEG with 8-bit samples and one or three components. The inverse DCT, the chroma
// upsampling and the colour conversion are fixed-point, so the same bytes give the same
// pixels on every machine.
//
// Refused (all as UnsupportedPlatform, the decoder's one error): progressive, lossless and
// arithmetic-coded files, 12-bit samples, four-component (CMYK/YCCK) images, anything that is
// not a JPEG (PNG included), corrupt headers and entropy data, a scan that uses a Huffman or
// quantisation table no segment defined, a scan of a component that an earlier scan of the
// frame already coded (each component is coded in exactly one scan, so at most as many scans
// as components are decoded), frames of more than `kMaxJpegPixels` pixels
// (refused before anything is allocated), and images short of data: the blocks of the frame
// not decoded from entropy-coded data (decoded from the zeros read after the data ended, or
// reached by no scan) may outnumber the blocks decoded from data by at most 16384; decoding
// stops as soon as the blocks from zeros pass that bound, so the work an input costs follows
// its bytes, not the frame size it declares. Tolerated: a missing EOI, data that ends near the
// end of a scan (zeros are read, as other decoders do), junk after a scan, unknown segments
// after the frame (decoding ends there and the image is produced).
//
// Pure: no state between calls; any number of threads may decode different inputs at once.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "vision/image.h"

namespace orvo {

// Largest frame decoded, in pixels (8192 x 8192): bounds the memory a small input can ask for.
inline constexpr uint64_t kMaxJpegPixels = 8192ull * 8192ull;

// Decodes a whole JPEG held in memory into RGB pixels. UnsupportedPlatform for every refusal,
// corruption or allocation failure (and for images short of data, above). `max_pixels` lowers
// the frame limit (never raises it).
Result<Image> jpeg_decode(std::span<const uint8_t> bytes, uint64_t max_pixels = kMaxJpegPixels);

}  // namespace orvo
