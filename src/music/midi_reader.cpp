#include "music/midi_reader.h"

#include <array>
#include <new>
#include <vector>

#include "music/score_sort.h"

namespace orvo {

namespace {

struct OpenNote {
    int64_t start;
    uint8_t velocity;
};

// Open notes of one track, keyed by pitch * 16 + channel; `used` lists the keys that hold
// notes so that the table is emptied in time proportional to what the track opened.
struct OpenNotes {
    std::vector<std::vector<OpenNote>> lists = std::vector<std::vector<OpenNote>>(128 * 16);
    std::vector<uint16_t> used;

    void clear() {
        for (uint16_t k : used) lists[k].clear();
        used.clear();
    }
    void open(uint8_t pitch, uint8_t channel, int64_t tick, uint8_t velocity) {
        const uint16_t k = static_cast<uint16_t>(pitch * 16 + channel);
        if (lists[k].empty()) used.push_back(k);
        lists[k].push_back({tick, velocity});
    }
    // Ends the open notes of (pitch, channel) that did not start at `tick`, in note-on order.
    // Those that started at `tick` stay open only when some other note was ended.
    void close(uint8_t pitch, uint8_t channel, int64_t tick, std::vector<MidiNote>& notes) {
        std::vector<OpenNote>& list = lists[pitch * 16 + channel];
        size_t kept = 0;
        bool ended = false;
        for (const OpenNote& o : list) {
            if (o.start != tick) {
                notes.push_back({pitch, o.start, tick, o.velocity, channel});
                ended = true;
            } else {
                list[kept++] = o;
            }
        }
        list.resize(ended ? kept : 0);
        // An emptied list may stay in `used`; clear() copes with that.
    }
};

// A variable-length quantity of 1 to 4 bytes at data[pos] (pos < end not required).
enum class VlqResult { ok, past_end, too_long };

VlqResult read_vlq(const uint8_t* data, size_t end, size_t& pos, uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end) return VlqResult::past_end;
        const uint8_t b = data[pos++];
        value = (value << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) return VlqResult::ok;
    }
    return VlqResult::too_long;
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Data bytes that follow a channel or system status.
size_t data_length(uint8_t status) {
    switch (status & 0xF0) {
        case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0: return 2;
        case 0xC0: case 0xD0: return 1;
        default: break;
    }
    if (status == 0xF1 || status == 0xF3) return 1;
    if (status == 0xF2) return 2;
    return 0;  // F4, F5, F6, F8-FE
}

// Reads one track's events from data[begin, end) into `score`.
Status read_track(const uint8_t* data, size_t begin, size_t end, MidiScore& score, OpenNotes& open,
                  int64_t& largest_tick) {
    size_t pos = begin;
    int64_t tick = 0;
    uint8_t running = 0;  // 0: none yet
    open.clear();
    while (pos < end) {
        uint32_t delta = 0;
        if (read_vlq(data, end, pos, delta) != VlqResult::ok) return fail(EngineError::BadMidi);
        if (pos >= end) return fail(EngineError::BadMidi);
        uint8_t status = data[pos];
        if (status >= 0x80) {
            ++pos;
        } else {
            if (running == 0) return fail(EngineError::BadMidi);
            status = running;
        }
        tick += delta;
        if (tick > largest_tick) largest_tick = tick;

        if (status == 0xF0 || status == 0xF7) {
            uint32_t len = 0;
            if (read_vlq(data, end, pos, len) != VlqResult::ok) return fail(EngineError::BadMidi);
            if (len > end - pos) break;  // runs past the end: the track ends here
            pos += len;
            continue;
        }
        if (status == 0xFF) {
            if (pos >= end) return fail(EngineError::BadMidi);
            const uint8_t type = data[pos++];
            uint32_t len = 0;
            if (read_vlq(data, end, pos, len) != VlqResult::ok) return fail(EngineError::BadMidi);
            if (len > end - pos) return fail(EngineError::BadMidi);
            if (type == 0x51 && len == 3) {
                const uint32_t usec = (uint32_t(data[pos]) << 16) | (uint32_t(data[pos + 1]) << 8) | data[pos + 2];
                score.tempos.push_back({tick, usec});
            }
            pos += len;
            continue;
        }
        const size_t need = data_length(status);
        if (need > end - pos) return fail(EngineError::BadMidi);
        const uint8_t d0 = need > 0 ? (data[pos] & 0x7F) : 0;
        const uint8_t d1 = need > 1 ? (data[pos + 1] & 0x7F) : 0;
        pos += need;
        running = status;
        const uint8_t channel = status & 0x0F;
        switch (status & 0xF0) {
            case 0x90:
                if (d1 > 0) {
                    open.open(d0, channel, tick, d1);
                    break;
                }
                [[fallthrough]];
            case 0x80: open.close(d0, channel, tick, score.notes); break;
            case 0xB0:
                if (d0 == 64) score.pedals.push_back({tick, channel, d1 >= 64, d1});
                break;
            case 0xC0: score.instruments.push_back({tick, channel, d0}); break;
            default: break;
        }
    }
    return {};
}

// Seconds from tick 0 to `last`, walking the sorted tempo list; 500,000 us per quarter before
// the first record.
double phrase_length(const MidiScore& score, int64_t last) {
    const double tpb = static_cast<double>(score.tpb);
    double u = 500000.0, s = 0.0;
    int64_t prev = 0;
    for (const TempoChange& t : score.tempos) {
        if (t.tick >= last) break;
        if (t.tick > prev) {
            s += static_cast<double>(t.tick - prev) * ((u * 0.000001) / tpb);
            prev = t.tick;
        }
        u = static_cast<double>(t.usec);
    }
    if (last > prev) s += static_cast<double>(last - prev) * ((u * 0.000001) / tpb);
    return s;
}

}  // namespace

Result<MidiScore> parse_midi_file(std::span<const uint8_t> bytes) try {
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (size < 14 || data[0] != 'M' || data[1] != 'T' || data[2] != 'h' || data[3] != 'd')
        return fail(EngineError::BadMidi);
    const uint16_t division = static_cast<uint16_t>((data[12] << 8) | data[13]);
    // SMPTE time is not supported; a division of 0 would make every length non-finite.
    if ((division & 0x8000) != 0 || division == 0) return fail(EngineError::UnsupportedTiming);
    const uint16_t tracks = static_cast<uint16_t>((data[10] << 8) | data[11]);

    MidiScore score;
    score.tpb = division;
    OpenNotes open;
    int64_t largest_tick = 0;
    uint64_t p = 8 + uint64_t{be32(data + 4)};
    for (uint32_t t = 0; t < tracks; ++t) {
        if (p >= size || size - p < 8) break;
        const uint8_t* chunk = data + p;
        if (chunk[0] != 'M' || chunk[1] != 'T' || chunk[2] != 'r' || chunk[3] != 'k') return fail(EngineError::BadMidi);
        const uint64_t begin = p + 8;
        const uint64_t end = std::min<uint64_t>(begin + be32(chunk + 4), size);
        if (auto s = read_track(data, begin, end, score, open, largest_tick); !s) return fail(s.error());
        p = end;
    }

    sort_tempos_by_tick(score.tempos);
    sort_pedals_by_tick(score.pedals);
    sort_programs_by_tick(score.instruments);
    sort_notes_by_start(score.notes);
    score.length_s = phrase_length(score, largest_tick);
    if (score.tempos.empty()) score.tempos.push_back({0, 500000});
    if (score.instruments.empty()) score.instruments.push_back({0, 0, 0});
    return score;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo
