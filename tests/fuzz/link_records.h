#pragma once
// The record layout the link fuzz targets read from their input and the seeds write: (type u8,
// payload length u16 little-endian, payload), the length cut to what the input still holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/channel.h"
#include "link/messages.h"

namespace orvo::fuzz {

inline std::string link_record(LinkMessageType type, std::string_view payload) {
    std::string r(1, static_cast<char>(type));
    r += static_cast<char>(payload.size() & 0xFF);
    r += static_cast<char>(payload.size() >> 8);
    r += payload;
    return r;
}

// Seals and sends up to `max_records` records of data[0, size) on `to`; the caller keeps what
// is sent within the socket's buffer, as nobody reads while they are written.
inline void send_link_records(LinkConnection& to, const uint8_t* data, size_t size, int max_records) {
    size_t at = 0;
    for (int count = 0; count < max_records && at + 3 <= size; ++count) {
        const auto type = static_cast<LinkMessageType>(data[at]);
        const size_t len = std::min<size_t>(data[at + 1] | size_t(data[at + 2]) << 8, size - at - 3);
        if (!to.send(type, {data + at + 3, len})) __builtin_trap();
        at += 3 + len;
    }
}

}  // namespace orvo::fuzz
