/*
 * Turns UTF-8 text into UTF-16 units and compresses them with an LZ-String dictionary coder whose
 * code width grows with the dictionary. BitWriter packs the variable-width codes into 16-bit
 * units; compress feeds it literals, phrase codes and the end marker, and compress_to_bytes splits
 * each unit into two bytes, high byte first.
 */
#include "core/lz_string.hpp"

#include <unordered_map>

#include "core/utf8.hpp"

namespace kelvo::lz_string {

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // For well-formed text the byte count bounds the unit count: a code point of n bytes gives at
    // most n units, four bytes giving a surrogate pair.
    out.reserve(text.size());
    utf8::for_each_code_point(text, [&](char32_t cp) {
        if (cp >= 0x10000) {
            // For U+1F600, v is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            const std::uint32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    });
    return out;
}

namespace {

class BitWriter {
public:
    // Writes the low `count` bits of `value`, lowest bit first, into 16-bit units that
    // fill from their highest bit down.
    void write(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            val_ = (val_ << 1) | (value & 1u);
            value >>= 1;
            // position_ counts the bits already in val_; the sixteenth bit completes the unit, so
            // the first bit written lands in its highest bit.
            if (position_ == 15) {
                units_.push_back(static_cast<std::uint16_t>(val_));
                position_ = 0;
                val_ = 0;
            } else {
                ++position_;
            }
        }
    }

    std::vector<std::uint16_t> finish() && {
        // Pads with zero bits to the end of the current unit; when the last write just completed a
        // unit, a whole unit of zeros is added.
        while (true) {
            val_ <<= 1;
            if (position_ == 15) {
                units_.push_back(static_cast<std::uint16_t>(val_));
                break;
            }
            ++position_;
        }
        return std::move(units_);
    }

private:
    std::vector<std::uint16_t> units_;
    std::uint32_t val_ = 0;
    int position_ = 0;
};

}  // namespace

std::vector<std::uint16_t> compress(std::u16string_view input) {
    // The dictionary is a trie: a phrase is its code, and phrase + unit is looked up by
    // (phrase code, unit). Codes 0, 1 and 2 are the 8-bit literal, 16-bit literal and
    // end-of-stream markers.
    std::unordered_map<char16_t, std::uint32_t> single;
    std::unordered_map<std::uint64_t, std::uint32_t> extended;
    const auto child_key = [](std::uint32_t code, char16_t c) { return (std::uint64_t{code} << 16) | c; };
    // Units added to the dictionary whose literal has not been written yet.
    std::unordered_map<char16_t, bool> literal_pending;

    BitWriter out;
    std::uint64_t enlarge_in = 2;
    std::uint32_t dict_size = 3;
    int num_bits = 2;
    // From 2 bits with 2 left, the second count-down gives 3 bits with 4 left, and four more give
    // 4 bits with 8 left.
    const auto count_down = [&] {
        if (--enlarge_in == 0) {
            enlarge_in = std::uint64_t{1} << num_bits;
            ++num_bits;
        }
    };

    bool have_w = false;
    std::uint32_t w_code = 0;
    bool w_single = false;
    char16_t w_unit = 0;

    const auto emit_w = [&] {
        auto pending = w_single ? literal_pending.find(w_unit) : literal_pending.end();
        if (pending != literal_pending.end()) {
            if (w_unit < 256) {
                out.write(0, num_bits);
                out.write(w_unit, 8);
            } else {
                out.write(1, num_bits);
                out.write(w_unit, 16);
            }
            // A literal counts down once more than a phrase code, as its unit also took a code of
            // its own in `single`.
            count_down();
            literal_pending.erase(pending);
        } else {
            out.write(w_code, num_bits);
        }
        count_down();
    };

    for (char16_t c : input) {
        auto [it, inserted] = single.try_emplace(c, dict_size);
        if (inserted) {
            ++dict_size;
            literal_pending.emplace(c, true);
        }
        if (!have_w) {
            have_w = true;
            w_code = it->second;
            w_single = true;
            w_unit = c;
            continue;
        }
        if (auto ext = extended.find(child_key(w_code, c)); ext != extended.end()) {
            w_code = ext->second;
            w_single = false;
            continue;
        }
        emit_w();
        extended.emplace(child_key(w_code, c), dict_size++);
        w_code = it->second;
        w_single = true;
        w_unit = c;
    }
    // An empty input leaves no phrase, so only the end marker is written.
    if (have_w) emit_w();

    out.write(2, num_bits);
    return std::move(out).finish();
}

std::vector<std::uint8_t> compress_to_bytes(std::string_view utf8_text) {
    auto units = compress(utf8_to_utf16(utf8_text));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2);
    for (std::uint16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
    return bytes;
}

}  // namespace kelvo::lz_string
