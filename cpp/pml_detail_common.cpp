/*
 * Implements the shared pieces of detail decoding: PML string reading, the JsonBuilder member
 * writer with its typed adders, and the time and tick formatters. Each typed adder formats its
 * value into a stack buffer and passes it to member. member applies the only_key filter and the
 * separator, then writes either the "Key: value" text or a JSON member. A short plain member is
 * assembled in a stack Piece and goes into the buffer with one append; long members or ones
 * needing escapes take the piecewise path.
 */
#include "pml_detail_common.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// Wrapper that returns a new string; same rules as read_pml_string_to.
std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                            int64_t char_count) {
    std::string out;
    read_pml_string_to(out, data, offset, max_bytes, is_ascii, char_count);
    return out;
}

void read_pml_string_to(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                        int64_t char_count) {
    // Cleared first, so every rejected input leaves out empty.
    out.clear();
    // Bytes the characters occupy: 5 UTF-16 characters need 10 bytes, 5 one-byte characters need
    // 5.
    const int64_t needed = is_ascii ? char_count : char_count * 2;
    // E.g. offset 4 with 5 UTF-16 characters and max_bytes 13 needs 14 bytes, so the result is "".
    if (data == nullptr || offset < 0 || char_count <= 0 || offset + needed > max_bytes) return;
    if (is_ascii) {
        out.assign(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(char_count));
    } else {
        append_utf16le_as_utf8(out, data + offset, static_cast<size_t>(char_count));
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
}

namespace {

// Whether a JSON string holds text unchanged: no control character, quote
// or backslash (values are paths as often as not: eight bytes at a time).
bool json_plain(std::string_view text) {
    // The text is plain when plain_run's scan gets all the way to text.size() without finding a
    // byte that needs escaping.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    return plain_run(s, text.size(), 0, [](uint64_t w) {
               return any_below(w, 0x20) | any_equal(w, '"') | any_equal(w, '\\');
           }) == text.size();
}

// A member's text gathered on the stack: it goes into the buffer with one
// append, where piece by piece it took five, each a capacity check.
class Piece {
public:
    // The fast paths in member check that the total length fits before building a Piece.
    static constexpr size_t ROOM = 200;
    // Does no bounds check; the caller guarantees the whole member fits in ROOM.
    void put(std::string_view text) {
        std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void put(char ch) { data_[size_++] = ch; }
    std::string_view view() const { return {data_, size_}; }

private:
    char data_[ROOM];
    size_t size_ = 0;
};

}  // namespace

namespace {

// Folds only A-Z in name, so lower must already be lower case: "Offset" matches "offset".
bool same_key(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

// The order of steps is filter, separator, key, value; count counts only members that were
// actually written.
void JsonBuilder::member(std::string_view name, bool escape_key, std::string_view value, bool quote) {
    if (!only_key.empty() && !same_key(name, only_key)) return;
    // The first kept member gets no ", ", every later one does.
    const bool separated = count++ > 0;
    // Text style never quotes or escapes; it writes the key and value as they are.
    if (text_) {
        // Adds 4 for ", " and ": ": a 6-byte name with a 190-byte value needs 200 and still fits.
        if (name.size() + value.size() + 4 <= Piece::ROOM) {
            Piece piece;
            if (separated) piece.put(", ");
            piece.put(name);
            piece.put(": ");
            piece.put(value);
            buf.append(piece.view());
            return;
        }
        if (separated) buf.append(", ");
        buf.append(name);
        buf.append(": ");
        buf.append(value);
        return;
    }
    // Literal keys (escape_key false) are taken as plain, and unquoted values are numbers, so
    // neither is scanned.
    const bool plain_key = !escape_key || json_plain(name);
    const bool plain_value = !quote || json_plain(value);
    // Adds 8 for ", ", the two key quotes, ": " and the two value quotes.
    if (plain_key && plain_value && name.size() + value.size() + 8 <= Piece::ROOM) {
        Piece piece;
        if (separated) piece.put(", ");
        piece.put('"');
        piece.put(name);
        piece.put("\": ");
        if (quote) piece.put('"');
        piece.put(value);
        if (quote) piece.put('"');
        buf.append(piece.view());
        return;
    }
    // Slow path for long members or text that needs escapes; only the parts that need it are
    // escaped.
    if (separated) buf.append(", ");
    buf.push_back('"');
    if (plain_key) buf.append(name);
    else escape(name);
    buf.append("\": ");
    // Numbers go in bare, with no quotes.
    if (!quote) {
        buf.append(value);
        return;
    }
    buf.push_back('"');
    if (plain_value) buf.append(value);
    else escape(value);
    buf.push_back('"');
}

// Resets count so the builder starts fresh; own_ is left moved-from, so this suits the own-buffer
// constructor.
std::string JsonBuilder::build() {
    finish();
    count = 0;
    return std::move(own_);
}

void JsonBuilder::escape(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': buf += "\\\""; break;
            case '\\': buf += "\\\\"; break;
            case '\n': buf += "\\n"; break;
            case '\r': buf += "\\r"; break;
            case '\t': buf += "\\t"; break;
            default:
                if (c < 0x20) {
                    char tmp[8];
                    std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
                    buf += tmp;
                } else {
                    buf += ch;
                }
        }
    }
}

// add_str and add_named_str differ only in whether the key is scanned and escaped.
void JsonBuilder::add_str(std::string_view name, std::string_view value) { member(name, false, value, true); }

void JsonBuilder::add_named_str(std::string_view name, std::string_view value) { member(name, true, value, true); }

// Numbers are written on the stack: no temporary string per member.
void JsonBuilder::add_uint(std::string_view name, uint64_t value) {
    // 24 bytes holds the 20 digits of the largest uint64.
    char tmp[24];
    member(name, false, std::string_view(tmp, static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, value).ptr - tmp)),
           false);
}

void JsonBuilder::add_named_uint(std::string_view name, uint64_t value) {
    char tmp[24];
    member(name, true, std::string_view(tmp, static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, value).ptr - tmp)),
           false);
}

// The most negative int64 is 20 characters with its sign.
void JsonBuilder::add_int(std::string_view name, int64_t value) {
    char tmp[24];
    member(name, false, std::string_view(tmp, static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, value).ptr - tmp)),
           false);
}

// Lower-case hex written as a quoted string: 255 gives "0xff"; 18 characters at most.
void JsonBuilder::add_hex(std::string_view name, uint64_t value) {
    char tmp[24];
    tmp[0] = '0';
    tmp[1] = 'x';
    const auto end = std::to_chars(tmp + 2, tmp + sizeof tmp, value, 16).ptr;
    member(name, false, std::string_view(tmp, static_cast<size_t>(end - tmp)), true);
}

// Written as the strings "True" and "False", not as JSON booleans.
void JsonBuilder::add_bool_str(std::string_view name, bool flag) { member(name, false, flag ? "True" : "False", true); }

namespace {

// Rounds toward minus infinity: floor_div(-1, 86400) is -1, not 0, so a second before the epoch
// lands on the previous day at second 86399.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    // A zero FILETIME means no time unless the caller allows the epoch.
    if (ft == 0 && !allow_epoch) return "n/a";
    // Wrapping subtraction, then read as signed: every 64-bit value is accepted.
    const auto unix_100ns = static_cast<int64_t>(ft - static_cast<uint64_t>(FT_TO_UNIX_OFFSET_100NS));
    // Converts 100-ns units to whole seconds, flooring, then shifts to local time.
    const int64_t local_secs = floor_div(unix_100ns, 10000000) + tz_offset_seconds;
    const int64_t days = floor_div(local_secs, 86400);
    // Always within [0, 86399] because days was floored.
    const int64_t sod = local_secs - days * 86400;

    // Era-based civil-from-days arithmetic counted from 0000-03-01; days 0 gives z 719468, era 4,
    // doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year 1970.
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    const int64_t hour = sod / 3600;
    // Hour 0 shows as 12 and hour 13 as 1; sod 43200 (noon) is the first PM second.
    const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char tmp[64];
    // Month, day and hour have no zero padding, minutes and seconds have two digits: "1/1/1970
    // 12:00:00 AM".
    std::snprintf(tmp, sizeof tmp, "%d/%d/%" PRId64 " %d:%02d:%02d %s", static_cast<int>(month),
                  static_cast<int>(day), year, static_cast<int>(hour12),
                  static_cast<int>((sod % 3600) / 60), static_cast<int>(sod % 60),
                  sod < 43200 ? "AM" : "PM");
    return tmp;
}

// ticks are 100-ns units: 12500000 gives "1.2500000".
std::string format_cpu_ticks(uint64_t ticks) {
    // "%llu.%07llu" by hand: process and thread details carry several.
    char tmp[32];
    // Limiting the whole part to 21 bytes leaves room for the point and seven digits within 32.
    char* p = std::to_chars(tmp, tmp + 21, ticks / 10000000).ptr;
    *p++ = '.';
    uint64_t fraction = ticks % 10000000;
    // Fills the seven fraction digits from right to left, so leading zeros are kept: 5 ticks gives
    // ".0000005".
    for (int i = 6; i >= 0; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return std::string(tmp, static_cast<size_t>(p + 7 - tmp));
}

std::string format_profiling_ticks(uint64_t ticks) { return format_cpu_ticks(ticks) + " seconds"; }
