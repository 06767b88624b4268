#pragma once
// Transcription: the recogniser's chunk results gathered into one transcript, and its four
// renderings (text, JSON, SubRip, WebVTT).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sherpa_abi.h"

namespace orvo::speech {

struct TranscriptSegment {
    double start = 0;  // seconds from the start of the audio
    double end = 0;
    std::string text;  // trimmed, never empty
    std::string timing;  // "model-segment" or "chunk"
};

struct Transcript {
    std::string text;  // the kept segment texts joined by single blanks
    std::vector<TranscriptSegment> segments;
};

// What the recogniser said about one chunk.
struct ChunkRecognition {
    std::string text;
    bool has_segments = false;  // a positive segment count with all three arrays
    std::vector<float> starts;  // seconds from the chunk's start
    std::vector<float> durations;
    std::vector<std::string> texts;
};

// A copy of the library's result (null pointers read as empty).
ChunkRecognition read_recognition(const sherpa::OfflineRecognizerResult& result);

// Adds the chunk [start, end) (in samples) to `transcript`: its model segments, clipped to the
// audio and dropped when they start after the chunk's cut point or are empty, or else the
// whole chunk as one segment. A chunk whose trimmed text is empty adds nothing.
void add_chunk(Transcript& transcript, const ChunkRecognition& chunk, size_t start, size_t end,
               double audio_seconds);

// "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT); milliseconds rounded half away from
// zero; a time that is not positive gives zero.
std::string format_timestamp(double seconds, bool webvtt);

// The transcript as "text" or "json" (the text and a line feed), "srt" or "vtt" cues.
std::string render_transcript(const Transcript& transcript, std::string_view format);

}  // namespace orvo::speech
