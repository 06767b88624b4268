#pragma once

// Small builders of Standard MIDI File bytes for the music tests, and reading a file back.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::test {

using Bytes = std::vector<uint8_t>;

inline void add_vlq(Bytes& b, uint32_t v) {
    uint8_t groups[5];
    int k = 0;
    groups[k++] = v & 0x7F;
    for (v >>= 7; v != 0; v >>= 7) groups[k++] = 0x80 | (v & 0x7F);
    while (k > 0) b.push_back(groups[--k]);
}

inline void add_be(Bytes& b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A track's event bytes: ev(delta, {status, data...}) appends the delta time and the bytes.
struct Track {
    Bytes data;
    Track& ev(uint32_t delta, std::initializer_list<uint8_t> bytes) {
        add_vlq(data, delta);
        data.insert(data.end(), bytes);
        return *this;
    }
    Track& raw(std::initializer_list<uint8_t> bytes) {
        data.insert(data.end(), bytes);
        return *this;
    }
    Track& on(uint32_t delta, uint8_t pitch, uint8_t velocity, uint8_t channel = 0) {
        return ev(delta, {uint8_t(0x90 | channel), pitch, velocity});
    }
    Track& off(uint32_t delta, uint8_t pitch, uint8_t channel = 0) {
        return ev(delta, {uint8_t(0x80 | channel), pitch, 0});
    }
    Track& tempo(uint32_t delta, uint32_t usec) {
        return ev(delta, {0xFF, 0x51, 0x03, uint8_t(usec >> 16), uint8_t(usec >> 8), uint8_t(usec)});
    }
    Track& program(uint32_t delta, uint8_t program, uint8_t channel = 0) {
        return ev(delta, {uint8_t(0xC0 | channel), program});
    }
    Track& pedal(uint32_t delta, uint8_t value, uint8_t channel = 0) {
        return ev(delta, {uint8_t(0xB0 | channel), 64, value});
    }
};

// "MThd" with the given header fields (header length 6 unless said), then one "MTrk" chunk per
// track (announced count = tracks unless said).
inline Bytes midi_file(const std::vector<Track>& tracks, uint16_t division = 480, int announced = -1,
                       uint32_t header_length = 6) {
    Bytes b = {'M', 'T', 'h', 'd'};
    add_be(b, header_length, 4);
    add_be(b, 1, 2);
    add_be(b, announced < 0 ? static_cast<uint32_t>(tracks.size()) : static_cast<uint32_t>(announced), 2);
    add_be(b, division, 2);
    for (uint32_t i = 6; i < header_length; ++i) b.push_back(0);
    for (const Track& t : tracks) {
        b.insert(b.end(), {'M', 'T', 'r', 'k'});
        add_be(b, static_cast<uint32_t>(t.data.size()), 4);
        b.insert(b.end(), t.data.begin(), t.data.end());
    }
    return b;
}

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace orvo::test
