#pragma once
// Audio input of transcription: decoding by ffmpeg into 16 kHz mono float samples, and the
// cutting of long audio into chunks at quiet points.

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvo::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr size_t kMaxAudioSamples = 115200000;  // 7,200 s

// Leaves new elements uninitialised, so room reserved in a vector costs memory only once
// something is written there.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Decoded audio. Its room for the longest accepted input is reserved once, so the buffer is
// never copied while it grows and holds only the pages the samples fill.
using AudioSamples = std::vector<float, UninitializedAllocator<float>>;

// The samples of the audio file at `path`, decoded by `ffmpeg` (found through PATH); reading
// stops as soon as the decoder has written more than kMaxAudioSamples. Throws
// std::invalid_argument for a path that is not a regular file, audio over two hours, a decoder
// failure, no samples or a non-finite sample; std::runtime_error when ffmpeg cannot be started.
AudioSamples decode_audio(const std::string& path);

// The end of the chunk that starts at `start`: the whole rest when it is shorter than
// `chunk_samples`; for chunks of 4 s or more with more audio after them, the centre of the
// quietest 50 ms window in the chunk's last 2.5 s when that window is quiet enough; else
// start + chunk_samples.
size_t chunk_end(std::span<const float> audio, size_t start, size_t chunk_samples);

// True when the mean square of `chunk` is below 1e-10 (nothing to recognise).
bool chunk_is_silent(std::span<const float> chunk);

}  // namespace orvo::speech
