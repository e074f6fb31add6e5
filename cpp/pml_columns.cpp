#include "pml_columns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <thread>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "pml_cancel.h"
#include "pml_event_values.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_stack.h"

namespace pml_cols {

namespace {

using pml_pre::FieldId;

ColumnType type_of(int field_id) {
    using namespace pml_pre;
    switch (field_id) {
        case FID_EVENT_INDEX:
        case FID_TID:
        case FID_PROCESS_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_SESSION: return ColumnType::Int64;
        case FID_TIMESTAMP: return ColumnType::TimestampNs;
        case FID_DURATION: return ColumnType::DurationNs;
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT: return ColumnType::Bool;
        case FID_STACKTRACE: return ColumnType::ListU64;
        default: return ColumnType::Utf8;
    }
}

// A text column keeps its bytes under Arrow's 32-bit offsets with room for
// one more value of any size a log can hold (a detail text is far below).
constexpr size_t MAX_COLUMN_BYTES = size_t{1} << 30;
// The same for stack addresses (a damaged header can claim 65535 frames on
// every event).
constexpr size_t MAX_LIST_ITEMS = size_t{1} << 27;
// Fewer rows than this per worker cost more in thread start-up than they win.
constexpr int64_t MIN_ROWS_PER_WORKER = 4096;

// ---------------------------------------------------------------------------
// Time texts. Nanosecond columns cover 1970 to 2262; a time outside that is
// shown as missing, in every format alike.
// ---------------------------------------------------------------------------

constexpr uint64_t EPOCH_FT = static_cast<uint64_t>(pml_fmt::EPOCH_AS_FILETIME);
constexpr uint64_t TPS = static_cast<uint64_t>(pml_fmt::TICKS_PER_SECOND);
constexpr uint64_t MAX_NS_TICKS = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 100);

bool timestamp_in_range(uint64_t ft) { return ft > EPOCH_FT && ft - EPOCH_FT <= MAX_NS_TICKS; }

void civil_from_days(int64_t days, int& year, unsigned& month, unsigned& day) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Writes v as exactly `width` digits at p (the caller knows it fits).
void fixed_digits(char* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

template <class Out>
void put_digits(Out& out, uint64_t v) {
    char buf[24];  // to_chars writes two digits per step
    out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// Each time text below is appended to out and returns where its seven
// fraction digits start, counted from the text's start.

// "YYYY-MM-DDThh:mm:ss.fffffff+hh:mm": the batch read's timestamp text with
// the offset it was shifted by. Only for timestamp_in_range times (years
// 1970 to 2262).
size_t append_iso_time(std::string& out, uint64_t ft, int tz, const ClockStyle&) {
    const int64_t secs = static_cast<int64_t>((ft - EPOCH_FT) / TPS) + tz;
    const int64_t days = floor_div(secs, 86400);
    const int64_t sod = secs - days * 86400;
    int year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char buf[] = "0000-00-00T00:00:00.0000000+00:00";
    fixed_digits(buf, static_cast<uint64_t>(year), 4);
    fixed_digits(buf + 5, month, 2);
    fixed_digits(buf + 8, day, 2);
    fixed_digits(buf + 11, static_cast<uint64_t>(sod / 3600), 2);
    fixed_digits(buf + 14, static_cast<uint64_t>(sod % 3600 / 60), 2);
    fixed_digits(buf + 17, static_cast<uint64_t>(sod % 60), 2);
    fixed_digits(buf + 20, ft % TPS, 7);
    const int a = tz < 0 ? -tz : tz;
    buf[27] = tz < 0 ? '-' : '+';
    fixed_digits(buf + 28, static_cast<uint64_t>(a / 3600), 2);
    fixed_digits(buf + 31, static_cast<uint64_t>(a % 3600 / 60), 2);
    out.append(buf, sizeof buf - 1);
    return 20;
}

// "h:mm:ss.fffffff AM", or "HH:mm:ss.fffffff" on a 24-hour clock: the hour
// as the common locales of each kind write it.
size_t append_time_of_day(std::string& out, uint64_t ft, int tz, const ClockStyle& style) {
    const int64_t secs = static_cast<int64_t>(ft / TPS) + tz;
    const int64_t sod = secs - floor_div(secs, 86400) * 86400;
    const int64_t hour = sod / 3600;
    const int64_t shown = style.hour24 ? hour : hour % 12 == 0 ? 12 : hour % 12;
    char buf[20] = "00:00:00.0000000 AM";
    char* p = buf;
    if (shown < 10 && !style.hour24) {
        ++p;  // no leading zero for the hour
        p[0] = static_cast<char>('0' + shown);
    } else {
        fixed_digits(p, static_cast<uint64_t>(shown), 2);
    }
    fixed_digits(buf + 3, static_cast<uint64_t>(sod % 3600 / 60), 2);
    fixed_digits(buf + 6, static_cast<uint64_t>(sod % 60), 2);
    buf[8] = style.decimal;
    fixed_digits(buf + 9, ft % TPS, 7);
    buf[17] = hour < 12 ? 'A' : 'P';
    const size_t at = out.size();
    out.append(p, static_cast<size_t>(buf + (style.hour24 ? 16 : 19) - p));
    return out.size() - at - (style.hour24 ? 7 : 10);
}

// "M/D/YYYY " and the time of day: the capturing tool's Date & Time.
size_t append_date_and_time(std::string& out, uint64_t ft, int tz, const ClockStyle& style) {
    const int64_t secs = static_cast<int64_t>(ft / TPS) + tz;
    int year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(floor_div(secs, 86400) - 134774, year, month, day);  // FILETIME days start at 1601-01-01
    const size_t at = out.size();
    put_digits(out, month);
    out.push_back('/');
    put_digits(out, day);
    out.push_back('/');
    put_digits(out, static_cast<uint64_t>(year));
    out.push_back(' ');
    const size_t date_length = out.size() - at;
    return date_length + append_time_of_day(out, ft, tz, style);
}

// One time text of a read's events, for one worker. Events come in bursts
// within one second, so the text of the second is kept and only the
// fraction's digits are written again while the second stays the same.
template <size_t (*Append)(std::string&, uint64_t, int, const ClockStyle&), size_t Size>
class SecondText {
public:
    explicit SecondText(ClockStyle style = {}) : style_(style) {}

    std::string_view of(uint64_t ft, int tz) {
        const uint64_t second = ft / TPS;
        if (second != second_ || tz != tz_) {
            std::string text;
            fraction_ = Append(text, ft, tz, style_);
            len_ = text.copy(text_, Size);
            second_ = second;
            tz_ = tz;
        } else {
            fixed_digits(text_ + fraction_, ft % TPS, 7);
        }
        return {text_, len_};
    }

private:
    ClockStyle style_;
    uint64_t second_ = UINT64_MAX;
    int tz_ = 0;
    char text_[Size] = {};
    size_t len_ = 0;
    size_t fraction_ = 0;
};

// "...ss.fffffff+hh:mm", "...ss.fffffff AM" and "12/31/2262 ...ss.fffffff AM".
using IsoTimes = SecondText<append_iso_time, 33>;
using ClockTimes = SecondText<append_time_of_day, 19>;
using DateClockTimes = SecondText<append_date_and_time, 32>;

// ---------------------------------------------------------------------------
// Text escaping
// ---------------------------------------------------------------------------

// Marks the bytes a JSON string cannot hold unchanged: non-ASCII, control
// characters, quote and backslash.
uint64_t json_special(uint64_t w) { return any_high(w) | any_below(w, 0x20) | any_equal(w, '"') | any_equal(w, '\\'); }

// The end of the run of plain ASCII bytes that starts at s[i].
size_t ascii_run(const unsigned char* s, size_t n, size_t i) {
    return plain_run(s, n, i, [](uint64_t w) { return any_high(w); });
}

// The end of the run that starts at s[i] of bytes a JSON string holds
// unchanged: ASCII, no control character, quote or backslash.
size_t json_plain_run(const unsigned char* s, size_t n, size_t i) {
    return plain_run(s, n, i, [](uint64_t w) { return json_special(w); });
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none (a
// surrogate's three-byte form included).
size_t utf8_sequence(const unsigned char* s, size_t n, size_t i) {
    const unsigned char b = s[i];
    auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const unsigned c1 = s[i + 1];
        if (b == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (b == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned c1 = s[i + 1];
        if (b == 0xF0 && c1 < 0x90) return 0;
        if (b == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

template <class Out>
size_t append_non_ascii(Out& out, const unsigned char* s, size_t n, size_t i);

// append_utf8 into any output.
template <class Out>
void append_utf8_to(Out& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const size_t run = ascii_run(s, n, i);
        out.append(text.data() + i, run - i);
        i = run;
        if (i < n) i += append_non_ascii(out, s, n, i);
    }
}

// Makes out[from, end) what append_utf8 would have written of it: a text
// rendered straight into its destination is checked there and repaired
// only in the rare case it needs it, instead of being built aside and
// copied through append_utf8.
void keep_utf8_from(std::string& out, size_t from) {
    const auto* s = reinterpret_cast<const unsigned char*>(out.data());
    const size_t n = out.size();
    size_t i = from;
    while (true) {
        i = ascii_run(s, n, i);
        if (i >= n) return;
        const size_t len = utf8_sequence(s, n, i);
        if (len == 0) break;
        i += len;
    }
    std::string rest(out, i);
    out.resize(i);
    append_utf8(out, rest);
}

// Appends the non-ASCII run at s[i]: a valid sequence unchanged, else one
// replacement; returns the bytes consumed.
template <class Out>
size_t append_non_ascii(Out& out, const unsigned char* s, size_t n, size_t i) {
    const size_t len = utf8_sequence(s, n, i);
    if (len != 0) {
        out.append(reinterpret_cast<const char*>(s + i), len);
        return len;
    }
    const unsigned char b = s[i];
    if (b == 0xED && i + 2 < n && (s[i + 1] & 0xE0) == 0xA0 && (s[i + 2] & 0xC0) == 0x80) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a lone surrogate
        return 3;
    }
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));  // the Latin-1 character
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    return 1;
}

template <class Out>
void append_json_string(Out& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        const size_t run = json_plain_run(s, n, i);
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c >= 0x80) {
            i += append_non_ascii(out, s, n, i);
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            switch (c) {
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default: {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out.append(buf);
                }
            }
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

// Marks the bytes that make a CSV field need quotes.
uint64_t csv_quote_special(uint64_t w) {
    return any_equal(w, ',') | any_equal(w, '"') | any_equal(w, '\r') | any_equal(w, '\n');
}

// Marks the bytes a quoted CSV field cannot copy as they are: non-ASCII
// (checked for UTF-8) and the quote (doubled).
uint64_t csv_copy_special(uint64_t w) { return any_high(w) | any_equal(w, '"'); }

template <class Out>
void append_csv_field(Out& out, std::string_view text, bool always_quote) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (!always_quote && plain_run(s, n, 0, [](uint64_t w) { return csv_quote_special(w); }) == n) {
        append_utf8_to(out, text);
        return;
    }
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        const size_t run = plain_run(s, n, i, [](uint64_t w) { return csv_copy_special(w); });
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= n) break;
        if (s[i] == '"') {
            out.append("\"\"");
            ++i;
        } else {
            i += append_non_ascii(out, s, n, i);
        }
    }
    out.push_back('"');
}

// ---------------------------------------------------------------------------
// Producing the values of one row. A sink receives typed cells; the column
// builder stores them, the text sinks print them.
// ---------------------------------------------------------------------------

// A name as the sinks write it: its text, valid UTF-8, and the text as a
// text export's field (quoted and escaped), made the first time that export
// writes it. A read has a few dozen names, written once per event each.
struct CachedName {
    std::string text;
    std::string field;
    bool field_made = false;
};

// Operation and result names depend on a few header values, not on the
// event, and process texts on the process: a worker makes each distinct
// one once.
class NameCache {
public:
    CachedName& operation(const EventValues& ev) {
        const EventHeader& h = ev.header();
        const int sub = ev.sub_operation();
        if (h.event_class > 0xFFFF || sub < -1 || sub > 255) {
            scratch_.text = valid_utf8(ev.operation_name());
            scratch_.field_made = false;
            return scratch_;
        }
        const std::string& protocol = ev.network_protocol();
        const uint64_t proto = protocol.empty() ? 0 : protocol[0] == 'T' ? 1 : 2;
        const uint64_t key = (uint64_t{h.event_class} << 32) | (uint64_t{h.operation} << 16) |
                             (static_cast<uint64_t>(sub + 1) << 2) | proto;
        Slot& slot = operation_slots_[slot_of(key)];
        if (slot.name != nullptr && slot.key == key) return *slot.name;
        auto [it, fresh] = operations_.try_emplace(key);
        if (fresh) it->second.text = valid_utf8(ev.operation_name());
        slot = {key, &it->second};
        return it->second;
    }

    CachedName& result(uint32_t code, const Lut& err_lut) {
        Slot& slot = result_slots_[slot_of(code)];
        if (slot.name != nullptr && slot.key == code) return *slot.name;
        auto [it, fresh] = results_.try_emplace(code);
        if (fresh) it->second.text = valid_utf8(pml_fmt::format_result(code, err_lut));
        slot = {code, &it->second};
        return it->second;
    }

    // A text of the process table, made valid UTF-8 once per read, not
    // once per event.
    CachedName& process_text(const std::string& text) {
        const auto key = reinterpret_cast<uintptr_t>(&text);
        Slot& slot = process_slots_[slot_of(key)];
        if (slot.name != nullptr && slot.key == key) return *slot.name;
        auto [it, fresh] = processes_.try_emplace(&text);
        if (fresh) it->second.text = valid_utf8(text);
        slot = {key, &it->second};
        return it->second;
    }

private:
    static std::string valid_utf8(std::string_view text) {
        std::string out;
        append_utf8(out, text);
        return out;
    }

    // A small direct-mapped table in front of each map: a log has a few
    // dozen distinct names, so nearly every event is answered by one
    // compare. Map nodes stay where they are as the maps grow: the
    // pointers hold.
    struct Slot {
        uint64_t key = 0;
        CachedName* name = nullptr;
    };
    static constexpr int SLOT_BITS = 8;
    static size_t slot_of(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - SLOT_BITS)); }
    std::array<Slot, size_t{1} << SLOT_BITS> operation_slots_{};
    std::array<Slot, size_t{1} << SLOT_BITS> result_slots_{};
    std::array<Slot, size_t{1} << SLOT_BITS> process_slots_{};
    std::unordered_map<uint64_t, CachedName> operations_;
    std::unordered_map<uint32_t, CachedName> results_;
    std::unordered_map<const std::string*, CachedName> processes_;  // by the table's text
    CachedName scratch_;
};

template <class Sink>
void emit_text_of(Sink& sink, size_t col, const PmlProcessInfo* proc, std::string PmlProcessInfo::*member,
                  NameCache& names) {
    if (proc != nullptr) sink.name(col, names.process_text(proc->*member));
    else sink.text(col, std::string_view());
}

template <class Sink>
void emit_number_of(Sink& sink, size_t col, const PmlProcessInfo* proc, uint32_t PmlProcessInfo::*member) {
    sink.integer(col, proc ? static_cast<int64_t>(proc->*member) : 0);
}

template <class Sink>
void emit_cell(Sink& sink, size_t col, const ColumnSpec& spec, EventValues& ev, NameCache& names,
               ClockTimes& clock, std::optional<FrameTexts>& stacks, std::string& scratch) {
    using namespace pml_pre;
    const EventHeader& h = ev.header();
    const ScanContext& c = ev.context();
    const PmlProcessInfo* proc = ev.process();
    switch (spec.field_id) {
        case FID_EVENT_INDEX:
        case FID_SEQUENCE: sink.integer(col, ev.index()); return;
        case FID_EVENT_CLASS: scratch = pml_fmt::format_event_class(h.event_class); break;
        case FID_OPERATION_EXACT:
        case FID_OPERATION_REGEX: sink.name(col, names.operation(ev)); return;
        case FID_DURATION: {
            const auto it = c.err_lut->find(h.result);
            // No duration for pending results (their name is empty), as in
            // the batch read's text.
            if ((it != c.err_lut->end() && it->second.empty()) || h.duration > MAX_NS_TICKS) sink.null(col);
            else sink.duration(col, h.duration);
            return;
        }
        case FID_TIMESTAMP:
            if (timestamp_in_range(h.filetime)) sink.timestamp(col, h.filetime);
            else sink.null(col);
            return;
        case FID_RESULT_EXACT:
        case FID_RESULT_REGEX: sink.name(col, names.result(h.result, *c.err_lut)); return;
        case FID_TID: sink.integer(col, h.tid); return;
        case FID_PROCESS_INDEX: sink.integer(col, h.process_index); return;
        case FID_PROCESS_NAME: emit_text_of(sink, col, proc, &PmlProcessInfo::process_name, names); return;
        case FID_PID: emit_number_of(sink, col, proc, &PmlProcessInfo::process_id); return;
        case FID_PARENT_PID: emit_number_of(sink, col, proc, &PmlProcessInfo::parent_process_id); return;
        case FID_IMAGE_PATH: emit_text_of(sink, col, proc, &PmlProcessInfo::image_path, names); return;
        case FID_COMMAND_LINE: emit_text_of(sink, col, proc, &PmlProcessInfo::command_line, names); return;
        case FID_USER: emit_text_of(sink, col, proc, &PmlProcessInfo::user, names); return;
        case FID_COMPANY: emit_text_of(sink, col, proc, &PmlProcessInfo::company, names); return;
        case FID_VERSION: emit_text_of(sink, col, proc, &PmlProcessInfo::version, names); return;
        case FID_DESCRIPTION: emit_text_of(sink, col, proc, &PmlProcessInfo::description, names); return;
        case FID_INTEGRITY: emit_text_of(sink, col, proc, &PmlProcessInfo::integrity, names); return;
        case FID_SESSION: emit_number_of(sink, col, proc, &PmlProcessInfo::session_number); return;
        case FID_AUTHENTICATION_ID: scratch = pml_fmt::format_auth_id(proc ? proc->authentication_id : 0); break;
        case FID_VIRTUALIZED: {
            // A stored value other than 0 or 1 has no boolean meaning.
            const uint32_t v = proc ? proc->is_virtualized : 0;
            if (v > 1) sink.null(col);
            else sink.boolean(col, v == 1);
            return;
        }
        case FID_IS_64_BIT: sink.boolean(col, proc != nullptr && proc->is_64bit); return;
        case FID_PATH: sink.text(col, ev.path()); return;
        case FID_CATEGORY: sink.text(col, ev.category()); return;
        case FID_DETAIL: sink.detail(col, ev); return;
        case FID_STACKTRACE: sink.frames(col, ev); return;
        case FID_STACK: sink.stack(col, ev, *stacks); return;
        case FID_DETAIL_TEXT: sink.detail_text(col, ev, scratch); return;
        case FID_TIME_OF_DAY: sink.text(col, clock.of(h.filetime, c.tz_offset_seconds)); return;
        default: scratch.clear(); break;
    }
    sink.text(col, scratch);
}

// Returns the row it stopped before: hi, or the first row a full sink
// did not take.
template <class Sink>
int64_t produce_rows(const EventSource& src, const Selection& sel, const std::vector<ColumnSpec>& specs, int64_t lo,
                     int64_t hi, ClockStyle style, Sink& sink) {
    std::string scratch;
    std::string path_buffer;
    std::string detail_buffer;
    NameCache names;
    ClockTimes clock(style);
    std::optional<FrameTexts> stacks;
    for (const ColumnSpec& spec : specs)
        if (spec.field_id == FID_STACK && !stacks) stacks.emplace(src.processes, src.ctx.pvoid_size == 8);
    // The event records are scattered over the mapping (and a selection may
    // jump anywhere): the one a few rows ahead, its header and the lines
    // after it where its details start, is asked for early, so that its
    // cache misses overlap the work on this one.
    constexpr int64_t PREFETCH_AHEAD = 16;
    const ScanContext& c = src.ctx;
    for (int64_t row = lo; row < hi; ++row) {
        if ((row - lo) % pml_cancel::POLL_INTERVAL == 0) pml_cancel::poll(src.ctx.cancel);
        if (sink.full()) return row;
        if (row + PREFETCH_AHEAD < hi) {
            const int64_t ahead = c.offsets[sel.at(row + PREFETCH_AHEAD)];
            if (event_header_fits(c.buf_len, ahead)) {
                __builtin_prefetch(c.buf + ahead);
                if (ahead + 128 <= c.buf_len) {
                    __builtin_prefetch(c.buf + ahead + 64);
                    __builtin_prefetch(c.buf + ahead + 127);
                }
            }
        }
        const int64_t index = sel.at(row);
        EventValues ev(src, index, &path_buffer, &detail_buffer);
        sink.begin_row();
        if (!ev.usable()) {
            sink.damaged_row(index);
        } else {
            for (size_t col = 0; col < specs.size(); ++col) emit_cell(sink, col, specs[col], ev, names, clock, stacks, scratch);
        }
        sink.end_row();
    }
    return hi;
}

// ---------------------------------------------------------------------------
// The column builder
// ---------------------------------------------------------------------------

void set_bit(std::vector<uint8_t>& bits, int64_t i, bool v) {
    const auto byte = static_cast<size_t>(i >> 3);
    if (bits.size() <= byte) bits.resize(byte + 1, 0);
    if (v) bits[byte] = static_cast<uint8_t>(bits[byte] | (1u << (i & 7)));
}

class ColumnSink {
public:
    // hints: per column, the bytes per row (texts) or items per row (lists)
    // an earlier batch of this read needed, 0 when none was read yet.
    ColumnSink(const std::vector<ColumnSpec>& specs, int64_t expected_rows, SizeHints& hints)
        : hints_(hints) {
        batch_.columns.resize(specs.size());
        for (size_t c = 0; c < specs.size(); ++c) {
            ColumnData& col = batch_.columns[c];
            col.type = specs[c].type;
            const auto rows = static_cast<size_t>(expected_rows);
            // No validity bits until the column's first null: most columns
            // never have one.
            if (col.type == ColumnType::Bool) col.bits.assign((rows + 7) / 8, 0);
            switch (col.type) {
                case ColumnType::Int64:
                case ColumnType::TimestampNs:
                case ColumnType::DurationNs: col.values.reserve(rows); break;
                case ColumnType::Utf8:
                    // Room for the texts up front, as many bytes per row as
                    // the last batch had and a little more: pages never
                    // touched cost nothing, and each regrowth copies (and
                    // faults in) the whole column again.
                    col.chars.reserve(room(rows, hints.get(c), 32, MAX_COLUMN_BYTES));
                    col.offsets.reserve(rows + 1);
                    col.offsets.push_back(0);
                    break;
                case ColumnType::ListU64:
                    col.items.reserve(room(rows, hints.get(c), 0, MAX_LIST_ITEMS));
                    col.offsets.reserve(rows + 1);
                    col.offsets.push_back(0);
                    break;
                case ColumnType::ListUtf8:
                    col.offsets.reserve(rows + 1);
                    col.offsets.push_back(0);
                    col.item_offsets.push_back(0);
                    break;
                case ColumnType::Bool: break;
            }
        }
    }

    bool full() const { return full_; }
    void begin_row() {}
    void end_row() {
        for (ColumnData& col : batch_.columns) {
            if (col.length == row_) null_fill(col);  // a damaged row's columns
        }
        ++row_;
        batch_.length = row_;
    }
    void damaged_row(int64_t index) {
        ++batch_.damaged;
        integer(0, index);  // event_index is column 0
    }

    void null(size_t c) { null_fill(batch_.columns[c]); }
    void integer(size_t c, int64_t v) {
        ColumnData& col = batch_.columns[c];
        col.values.push_back(v);
        present(col);
    }
    void boolean(size_t c, bool v) {
        ColumnData& col = batch_.columns[c];
        set_bit(col.bits, col.length, v);
        present(col);
    }
    void timestamp(size_t c, uint64_t ft) { integer(c, static_cast<int64_t>(ft - EPOCH_FT) * 100); }
    void duration(size_t c, uint64_t ticks) { integer(c, static_cast<int64_t>(ticks) * 100); }
    void text(size_t c, std::string_view v) {
        ColumnData& col = batch_.columns[c];
        append_utf8(col.chars, v);
        end_text(col);
    }
    // A name is valid UTF-8 already (checked once where it is cached).
    void name(size_t c, const CachedName& n) {
        ColumnData& col = batch_.columns[c];
        col.chars.append(n.text);
        end_text(col);
    }
    void end_text(ColumnData& col) {
        if (col.chars.size() > MAX_COLUMN_BYTES) full_ = true;
        col.offsets.push_back(static_cast<int32_t>(col.chars.size()));
        present(col);
    }
    // The detail's JSON and text are rendered straight into the column.
    void detail(size_t c, const EventValues& ev) {
        ColumnData& col = batch_.columns[c];
        const size_t at = col.chars.size();
        ev.append_detail(col.chars, DetailStyle::Json);
        keep_utf8_from(col.chars, at);
        end_text(col);
    }
    void detail_text(size_t c, const EventValues& ev, std::string&) {
        ColumnData& col = batch_.columns[c];
        const size_t at = col.chars.size();
        ev.append_detail(col.chars, DetailStyle::Text);
        keep_utf8_from(col.chars, at);
        end_text(col);
    }
    void frames(size_t c, const EventValues& ev) {
        ColumnData& col = batch_.columns[c];
        const int depth = ev.stack_depth();
        for (int s = 0; s < depth; ++s) col.items.push_back(ev.stack_frame(s));
        if (col.items.size() > MAX_LIST_ITEMS) full_ = true;
        col.offsets.push_back(static_cast<int32_t>(col.items.size()));
        present(col);
    }
    void stack(size_t c, const EventValues& ev, FrameTexts& texts) {
        ColumnData& col = batch_.columns[c];
        const int depth = ev.stack_depth();
        const uint32_t process = ev.header().process_index;
        for (int s = 0; s < depth; ++s) {
            texts.append_utf8_text(col.chars, process, ev.stack_frame(s));
            col.item_offsets.push_back(static_cast<int32_t>(col.chars.size()));
        }
        if (col.chars.size() > MAX_COLUMN_BYTES || col.item_offsets.size() > MAX_LIST_ITEMS) full_ = true;
        col.offsets.push_back(static_cast<int32_t>(col.item_offsets.size() - 1));
        present(col);
    }

    ColumnBatch take() {
        for (size_t c = 0; c < batch_.columns.size() && batch_.length > 0; ++c) {
            const ColumnData& col = batch_.columns[c];
            const auto rows = static_cast<size_t>(batch_.length);
            if (col.type == ColumnType::Utf8) hints_.set(c, (col.chars.size() + rows - 1) / rows);
            if (col.type == ColumnType::ListU64) hints_.set(c, (col.items.size() + rows - 1) / rows);
        }
        for (ColumnData& col : batch_.columns) {
            col.validity.resize(static_cast<size_t>((batch_.length + 7) / 8), 0);
            if (col.null_count == 0) col.validity.clear();
            if (col.type == ColumnType::Bool) col.bits.resize(static_cast<size_t>((batch_.length + 7) / 8), 0);
        }
        return std::move(batch_);
    }

private:
    // Room for rows at per_row each (fallback when not known yet) with an
    // eighth more for rows longer than the last batch's, within cap.
    static size_t room(size_t rows, size_t per_row, size_t fallback, size_t cap) {
        if (per_row == 0) per_row = fallback;
        per_row += per_row / 8 + 1;
        return std::min(cap, rows * std::min(per_row, cap));
    }

    void present(ColumnData& col) {
        if (col.null_count != 0) set_bit(col.validity, col.length, true);
        ++col.length;
    }
    void null_fill(ColumnData& col) {
        switch (col.type) {
            case ColumnType::Int64:
            case ColumnType::TimestampNs:
            case ColumnType::DurationNs: col.values.push_back(0); break;
            case ColumnType::Utf8: col.offsets.push_back(static_cast<int32_t>(col.chars.size())); break;
            case ColumnType::ListU64: col.offsets.push_back(static_cast<int32_t>(col.items.size())); break;
            case ColumnType::ListUtf8: col.offsets.push_back(static_cast<int32_t>(col.item_offsets.size() - 1)); break;
            case ColumnType::Bool: break;
        }
        if (col.null_count == 0) {
            // The first null: every row before it was present.
            col.validity.assign(static_cast<size_t>(col.length / 8), 0xFF);
            if (col.length % 8 != 0) col.validity.push_back(static_cast<uint8_t>((1u << (col.length % 8)) - 1));
        }
        set_bit(col.validity, col.length, false);
        ++col.length;
        ++col.null_count;
    }

    SizeHints& hints_;
    ColumnBatch batch_;
    int64_t row_ = 0;
    bool full_ = false;
};

// ---------------------------------------------------------------------------
// The text sinks
// ---------------------------------------------------------------------------

class TextSink {
public:
    TextSink(TextFormat format, const std::vector<ColumnSpec>& specs, int tz, ClockStyle style, TextPart& output,
             size_t max_bytes)
        : out(output), format_(format), tz_(tz), style_(style), dates_(style), max_bytes_(max_bytes) {
        // What goes before each value: the separator and, in JSON lines, the
        // key; the capturing tool's layout has no event index column.
        bool first = true;
        for (const ColumnSpec& spec : specs) {
            std::string lead;
            if (format == TextFormat::ProcmonCsv && spec.field_id == pml_pre::FID_EVENT_INDEX) {
                skipped_.push_back(true);
                leads_.push_back(lead);
                continue;
            }
            if (!first) lead = format == TextFormat::Jsonl ? ", " : ",";
            first = false;
            if (format == TextFormat::Jsonl) {
                append_json_string(lead, spec.name);
                lead.append(": ");
            }
            skipped_.push_back(false);
            leads_.push_back(std::move(lead));
        }
        for (const ColumnSpec& spec : specs) field_ids_.push_back(spec.field_id);
    }

    bool full() const { return out.size() >= max_bytes_; }
    void begin_row() {
        if (format_ == TextFormat::Jsonl) out.push_back('{');
    }
    void end_row() {
        out.append(format_ == TextFormat::Jsonl ? "}\n" : "\r\n");
    }
    void damaged_row(int64_t index) {
        ++damaged;
        for (size_t c = 0; c < leads_.size(); ++c) {
            if (c == 0) integer(0, index);
            else null(c);
        }
    }

    void null(size_t c) {
        if (!start(c)) return;
        if (format_ == TextFormat::Jsonl) out.append("null");
        else if (format_ == TextFormat::ProcmonCsv) out.append("\"\"");
    }
    void integer(size_t c, int64_t v) {
        if (!start(c)) return;
        const bool quoted = format_ == TextFormat::ProcmonCsv;
        if (quoted) out.push_back('"');
        if (v < 0) {
            out.push_back('-');
            put_digits(out, static_cast<uint64_t>(-(v + 1)) + 1);
        } else {
            put_digits(out, static_cast<uint64_t>(v));
        }
        if (quoted) out.push_back('"');
    }
    void boolean(size_t c, bool v) {
        if (!start(c)) return;
        if (format_ == TextFormat::Jsonl) {
            out.append(v ? "true" : "false");
        } else if (format_ == TextFormat::ProcmonCsv) {
            // The tool's texts, quoted like its every value.
            if (field_ids_[c] == pml_pre::FID_IS_64_BIT) out.append(v ? "\"64-bit\"" : "\"32-bit\"");
            else out.append(v ? "\"True\"" : "\"False\"");
        } else {
            out.append(v ? "True" : "False");
        }
    }
    void timestamp(size_t c, uint64_t ft) {
        if (!start(c)) return;
        const bool quoted = format_ != TextFormat::Csv;
        if (quoted) out.push_back('"');
        out.append(format_ == TextFormat::ProcmonCsv ? dates_.of(ft, tz_) : iso_.of(ft, tz_));
        if (quoted) out.push_back('"');
    }
    void duration(size_t c, uint64_t ticks) {
        if (!start(c)) return;
        const bool procmon = format_ == TextFormat::ProcmonCsv;
        if (procmon) out.push_back('"');
        put_digits(out, ticks / TPS);
        char fraction[] = ".0000000";
        if (procmon) fraction[0] = style_.decimal;
        fixed_digits(fraction + 1, ticks % TPS, 7);
        out.append(fraction, sizeof fraction - 1);
        if (procmon) out.push_back('"');
    }
    void text(size_t c, std::string_view v) {
        if (!start(c)) return;
        if (format_ == TextFormat::Jsonl) append_json_string(out, v);
        else append_csv_field(out, v, format_ == TextFormat::ProcmonCsv);
    }
    // A name's field is made once, then copied.
    void name(size_t c, CachedName& n) {
        if (!start(c)) return;
        if (!n.field_made) {
            n.field.clear();
            if (format_ == TextFormat::Jsonl) append_json_string(n.field, n.text);
            else append_csv_field(n.field, n.text, format_ == TextFormat::ProcmonCsv);
            n.field_made = true;
        }
        out.append(n.field);
    }
    // The detail object stays an object in JSON lines.
    void detail(size_t c, EventValues& ev) {
        if (format_ != TextFormat::Jsonl) {
            text(c, ev.detail());
            return;
        }
        if (!start(c)) return;
        append_utf8_to(out, ev.detail());
    }
    // CSV quotes the text, so it is made aside first.
    void detail_text(size_t c, const EventValues& ev, std::string& scratch) {
        scratch.clear();
        ev.append_detail(scratch, DetailStyle::Text);
        text(c, scratch);
    }
    void frames(size_t c, const EventValues& ev) {
        if (!start(c)) return;
        const bool quoted = format_ != TextFormat::Jsonl;
        if (quoted) out.push_back('"');
        out.push_back('[');
        const int depth = ev.stack_depth();
        for (int s = 0; s < depth; ++s) {
            if (s > 0) out.append(", ");
            put_digits(out, ev.stack_frame(s));
        }
        out.push_back(']');
        if (quoted) out.push_back('"');
    }
    // An array of texts in JSON lines; one CSV field elsewhere, the frames
    // joined by STACK_SEPARATOR.
    void stack(size_t c, const EventValues& ev, FrameTexts& texts) {
        if (!start(c)) return;
        const int depth = ev.stack_depth();
        const uint32_t process = ev.header().process_index;
        if (format_ == TextFormat::Jsonl) {
            out.push_back('[');
            for (int s = 0; s < depth; ++s) {
                if (s > 0) out.append(", ");
                append_json_string(out, texts.text(process, ev.stack_frame(s)));
            }
            out.push_back(']');
            return;
        }
        joined_.clear();
        for (int s = 0; s < depth; ++s) {
            if (s > 0) joined_.append(STACK_SEPARATOR);
            joined_.append(texts.text(process, ev.stack_frame(s)));
        }
        append_csv_field(out, joined_, format_ == TextFormat::ProcmonCsv);
    }

    TextPart& out;
    int64_t damaged = 0;

private:
    // Writes what goes before the value; false for a column the format
    // leaves out.
    bool start(size_t c) {
        if (skipped_[c]) return false;
        out.append(leads_[c]);
        return true;
    }

    TextFormat format_;
    int tz_;
    ClockStyle style_;
    std::vector<std::string> leads_;
    std::vector<bool> skipped_;
    std::vector<int> field_ids_;
    std::string joined_;
    IsoTimes iso_;
    DateClockTimes dates_;
    size_t max_bytes_;
};

const char* procmon_label(int field_id) {
    using namespace pml_pre;
    switch (field_id) {
        case FID_TIME_OF_DAY: return "Time of Day";
        case FID_PROCESS_NAME: return "Process Name";
        case FID_PID: return "PID";
        case FID_OPERATION_REGEX: return "Operation";
        case FID_PATH: return "Path";
        case FID_RESULT_REGEX: return "Result";
        case FID_DETAIL_TEXT: return "Detail";
        case FID_SEQUENCE: return "Sequence";
        case FID_TID: return "TID";
        case FID_EVENT_CLASS: return "Event Class";
        case FID_CATEGORY: return "Category";
        case FID_DURATION: return "Duration";
        case FID_TIMESTAMP: return "Date & Time";
        case FID_IMAGE_PATH: return "Image Path";
        case FID_COMMAND_LINE: return "Command Line";
        case FID_USER: return "User";
        case FID_PARENT_PID: return "Parent PID";
        case FID_SESSION: return "Session";
        case FID_INTEGRITY: return "Integrity";
        case FID_COMPANY: return "Company";
        case FID_VERSION: return "Version";
        case FID_DESCRIPTION: return "Description";
        case FID_AUTHENTICATION_ID: return "Authentication ID";
        case FID_VIRTUALIZED: return "Virtualized";
        case FID_IS_64_BIT: return "Architecture";
        default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public pieces
// ---------------------------------------------------------------------------

std::vector<ColumnSpec> column_specs(const std::vector<std::string>& fields) {
    std::vector<ColumnSpec> specs{{"event_index", pml_pre::FID_EVENT_INDEX, ColumnType::Int64}};
    std::unordered_set<int> seen{pml_pre::FID_EVENT_INDEX};
    for (const std::string& name : fields) {
        std::string lowered = pml_pre::trim(name);
        for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        int fid = -1;
        std::string canonical;
        if (lowered == "time_of_day") {
            fid = FID_TIME_OF_DAY;
            canonical = lowered;
        } else if (lowered == "stack") {
            fid = FID_STACK;
            canonical = lowered;
        } else if (lowered == "sequence") {
            fid = FID_SEQUENCE;
            canonical = lowered;
        } else {
            canonical = pml_pre::normalize_field_name(name);
            const pml_pre::FieldMeta* meta = canonical.empty() ? nullptr : pml_pre::get_field_meta(canonical);
            if (meta == nullptr) throw std::invalid_argument("Unknown field: '" + name + "'");
            fid = meta->field_id;
        }
        if (!seen.insert(fid).second) continue;
        const ColumnType type = fid == FID_STACK      ? ColumnType::ListUtf8
                                : fid == FID_SEQUENCE ? ColumnType::Int64
                                                      : type_of(fid);
        specs.push_back({canonical, fid, type});
    }
    return specs;
}

void TextPart::grow(size_t more) {
    const size_t wanted = std::max({cap_ * 2, size_ + more, size_t{1} << 16});
    std::unique_ptr<char[]> bigger(new char[wanted]);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = wanted;
}

void append_utf8(std::string& out, std::string_view text) { append_utf8_to(out, text); }

std::string time_of_day(uint64_t filetime, int tz_offset_seconds, ClockStyle style) {
    std::string out;
    append_time_of_day(out, filetime, tz_offset_seconds, style);
    return out;
}

std::string date_and_time(uint64_t filetime, int tz_offset_seconds, ClockStyle style) {
    std::string out;
    append_date_and_time(out, filetime, tz_offset_seconds, style);
    return out;
}

ColumnReader::ColumnReader(const QuarvexReader& reader, std::vector<ColumnSpec> specs, Selection selection,
                           int tz_offset_seconds, int num_threads)
    : reader_(reader),
      specs_(std::move(specs)),
      selection_(std::move(selection)),
      tz_offset_seconds_(tz_offset_seconds),
      num_threads_(num_threads),
      size_hints_(specs_.size()) {
    if (!selection_.indices) return;
    const int64_t n = reader.event_count();
    for (const int64_t index : *selection_.indices) {
        if (index < 0 || index >= n)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(n) + ")");
    }
}

// Splits [begin, end) into contiguous parts, one per worker, and runs
// work(part, lo, hi) for each with the log kept open.
template <class Work>
void ColumnReader::run_workers(int64_t begin, int64_t end, size_t& parts, Work&& work) const {
    reader_.with_open_log(tz_offset_seconds_, [&](const ScanContext& ctx) {
        if (ctx.buf == nullptr) throw std::invalid_argument("I/O operation on a closed log");
        const std::vector<const PmlProcessInfo*> by_index = dense_processes(reader_.process_table());
        const EventSource src{ctx, reader_.event_count(), reader_.hostnames(), reader_.ports(),
                              reader_.process_table(), &by_index};
        const int64_t rows = std::max<int64_t>(0, end - begin);
        int64_t threads = num_threads_ > 0 ? num_threads_ : std::max(1u, std::thread::hardware_concurrency());
        threads = std::clamp<int64_t>(std::min<int64_t>(threads, rows / MIN_ROWS_PER_WORKER), 1, MAX_THREADS);
        std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
        const int64_t step = rows / threads;
        for (int64_t t = 0; t < threads; ++t) {
            chunks[static_cast<size_t>(t)].lo = begin + t * step;
            chunks[static_cast<size_t>(t)].hi = t == threads - 1 ? end : begin + (t + 1) * step;
        }
        parts = chunks.size();
        run_chunks(chunks, [&](WorkerResult& wr) {
            work(static_cast<size_t>(&wr - chunks.data()), src, wr.lo, wr.hi);
        });
    });
}

std::vector<ColumnBatch> ColumnReader::read_batches(int64_t begin, int64_t end) const {
    end = std::min(end, size());
    std::vector<std::vector<ColumnBatch>> per_worker(MAX_THREADS);
    size_t parts = 0;
    run_workers(begin, end, parts, [&](size_t part, const EventSource& src, int64_t lo, int64_t hi) {
        std::vector<ColumnBatch>& mine = per_worker[part];
        while (lo < hi) {
            ColumnSink sink(specs_, hi - lo, size_hints_);
            produce_rows(src, selection_, specs_, lo, hi, clock_style_, sink);
            ColumnBatch b = sink.take();
            lo += b.length;
            mine.push_back(std::move(b));
        }
    });
    std::vector<ColumnBatch> out;
    for (size_t p = 0; p < parts; ++p)
        for (ColumnBatch& b : per_worker[p]) out.push_back(std::move(b));
    return out;
}

int64_t ColumnReader::read_text(TextFormat format, int64_t begin, int64_t end, std::vector<TextPart>& parts,
                                int64_t& damaged) const {
    end = std::max(begin, std::min(end, size()));
    if (parts.size() < static_cast<size_t>(MAX_THREADS)) parts.resize(MAX_THREADS);
    for (TextPart& part : parts) part.clear();
    std::vector<int64_t> damaged_per_part(MAX_THREADS, 0);
    // Per part, the first row it did not take when it stopped early, else -1.
    std::vector<int64_t> early(MAX_THREADS, -1);
    size_t used = 0;
    run_workers(begin, end, used, [&](size_t part, const EventSource& src, int64_t lo, int64_t hi) {
        // The workers' buffers sit side by side in parts: each renders into
        // a buffer object of its own stack, or every append would bounce the
        // shared cache line between the cores.
        TextPart mine = std::move(parts[part]);
        TextSink sink(format, specs_, tz_offset_seconds_, clock_style_, mine, max_part_bytes_);
        const int64_t stop = produce_rows(src, selection_, specs_, lo, hi, clock_style_, sink);
        if (stop < hi) early[part] = stop;
        damaged_per_part[part] = sink.damaged;
        parts[part] = std::move(mine);
    });
    // The text is whole up to the first part that stopped early; the parts
    // after it are dropped and rendered again by the next call.
    int64_t rendered = end;
    damaged = 0;
    for (size_t p = 0; p < used; ++p) {
        damaged += damaged_per_part[p];
        if (early[p] >= 0) {
            rendered = early[p];
            for (size_t q = p + 1; q < parts.size(); ++q) parts[q].clear();
            break;
        }
    }
    return rendered;
}

std::string ColumnReader::text_header(TextFormat format) const {
    std::string out;
    if (format == TextFormat::Jsonl) return out;
    bool first = true;
    for (const ColumnSpec& spec : specs_) {
        if (format == TextFormat::ProcmonCsv) {
            if (spec.field_id == pml_pre::FID_EVENT_INDEX) continue;
            const char* label = procmon_label(spec.field_id);
            if (!first) out.push_back(',');
            append_csv_field(out, label ? label : spec.name, true);
        } else {
            if (!first) out.push_back(',');
            append_csv_field(out, spec.name, false);
        }
        first = false;
    }
    out.append("\r\n");
    return out;
}

// ---------------------------------------------------------------------------
// Arrow hand-off. Every structure owns its buffers through private_data; a
// parent releases the children a consumer has not moved out, then frees the
// child structures it allocated.
// ---------------------------------------------------------------------------

namespace {

struct SchemaHolder {
    std::string format;
    std::string name;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    std::vector<ArrowSchema*> child_ptrs;
};

void release_schema(ArrowSchema* schema) {
    if (schema == nullptr || schema->release == nullptr) return;
    auto* holder = static_cast<SchemaHolder*>(schema->private_data);
    for (auto& child : holder->children)
        if (child->release != nullptr) child->release(child.get());
    delete holder;
    schema->release = nullptr;
}

}  // namespace

void fill_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags,
                 std::vector<std::unique_ptr<ArrowSchema>> children) {
    auto* holder = new SchemaHolder{std::move(format), std::move(name), std::move(children), {}};
    for (auto& child : holder->children) holder->child_ptrs.push_back(child.get());
    out->format = holder->format.c_str();
    out->name = holder->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = static_cast<int64_t>(holder->child_ptrs.size());
    out->children = holder->child_ptrs.empty() ? nullptr : holder->child_ptrs.data();
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = holder;
}

namespace {

const char* format_of(ColumnType type) {
    switch (type) {
        case ColumnType::Int64: return "l";
        case ColumnType::Bool: return "b";
        case ColumnType::Utf8: return "u";
        case ColumnType::TimestampNs: return "tsn:UTC";
        case ColumnType::DurationNs: return "tDn";
        case ColumnType::ListU64:
        case ColumnType::ListUtf8: return "+l";
    }
    return "n";
}

// Arrow asks for buffers that are non-null even when empty.
const void* buffer_of(const void* p) {
    static const int64_t empty[2] = {0, 0};
    return p != nullptr ? p : empty;
}

struct ArrayHolder {
    ColumnData data;
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> children;
    std::vector<ArrowArray*> child_ptrs;
};

void release_array(ArrowArray* array) {
    if (array == nullptr || array->release == nullptr) return;
    auto* holder = static_cast<ArrayHolder*>(array->private_data);
    for (auto& child : holder->children)
        if (child->release != nullptr) child->release(child.get());
    delete holder;
    array->release = nullptr;
}

void fill_array(ArrowArray* out, ArrayHolder* holder, int64_t length, int64_t null_count) {
    for (auto& child : holder->children) holder->child_ptrs.push_back(child.get());
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(holder->buffers.size());
    out->n_children = static_cast<int64_t>(holder->child_ptrs.size());
    out->buffers = holder->buffers.data();
    out->children = holder->child_ptrs.empty() ? nullptr : holder->child_ptrs.data();
    out->dictionary = nullptr;
    out->release = release_array;
    out->private_data = holder;
}

void export_column(ColumnData&& data, ArrowArray* out) {
    auto* holder = new ArrayHolder{std::move(data), {}, {}, {}};
    ColumnData& d = holder->data;
    const void* validity = d.null_count > 0 ? d.validity.data() : nullptr;
    switch (d.type) {
        case ColumnType::Int64:
        case ColumnType::TimestampNs:
        case ColumnType::DurationNs: holder->buffers = {validity, buffer_of(d.values.data())}; break;
        case ColumnType::Bool: holder->buffers = {validity, buffer_of(d.bits.data())}; break;
        case ColumnType::Utf8:
            holder->buffers = {validity, buffer_of(d.offsets.data()), buffer_of(d.chars.data())};
            break;
        case ColumnType::ListU64: {
            holder->buffers = {validity, buffer_of(d.offsets.data())};
            // The addresses belong to the child, which a consumer may keep
            // after the list itself is gone.
            auto* items = new ArrayHolder{};
            items->data.type = ColumnType::Int64;
            items->data.items = std::move(d.items);
            items->buffers = {nullptr, buffer_of(items->data.items.data())};
            auto child = std::make_unique<ArrowArray>();
            fill_array(child.get(), items, static_cast<int64_t>(items->data.items.size()), 0);
            holder->children.push_back(std::move(child));
            break;
        }
        case ColumnType::ListUtf8: {
            holder->buffers = {validity, buffer_of(d.offsets.data())};
            auto* items = new ArrayHolder{};
            items->data.type = ColumnType::Utf8;
            items->data.offsets = std::move(d.item_offsets);
            items->data.chars = std::move(d.chars);
            items->buffers = {nullptr, buffer_of(items->data.offsets.data()), buffer_of(items->data.chars.data())};
            auto child = std::make_unique<ArrowArray>();
            fill_array(child.get(), items, static_cast<int64_t>(items->data.offsets.size()) - 1, 0);
            holder->children.push_back(std::move(child));
            break;
        }
    }
    fill_array(out, holder, d.length, d.null_count);
}

}  // namespace

void export_schema(const std::vector<ColumnSpec>& specs, ArrowSchema* out) {
    std::vector<std::unique_ptr<ArrowSchema>> fields;
    for (const ColumnSpec& spec : specs) {
        std::vector<std::unique_ptr<ArrowSchema>> children;
        if (spec.type == ColumnType::ListU64 || spec.type == ColumnType::ListUtf8) {
            children.push_back(std::make_unique<ArrowSchema>());
            fill_schema(children.back().get(), spec.type == ColumnType::ListU64 ? "L" : "u", "item",
                        ARROW_FLAG_NULLABLE, {});
        }
        // The event index is always there; every other column may be null
        // (a damaged event's row).
        const int64_t flags = spec.field_id == pml_pre::FID_EVENT_INDEX ? 0 : ARROW_FLAG_NULLABLE;
        fields.push_back(std::make_unique<ArrowSchema>());
        fill_schema(fields.back().get(), format_of(spec.type), spec.name, flags, std::move(children));
    }
    fill_schema(out, "+s", "", 0, std::move(fields));
}

void export_batch(ColumnBatch&& batch, const std::vector<ColumnSpec>& specs, ArrowArray* out) {
    if (batch.columns.size() != specs.size()) throw std::logic_error("batch and schema differ");
    auto* holder = new ArrayHolder{};
    holder->buffers = {nullptr};
    for (ColumnData& col : batch.columns) {
        holder->children.push_back(std::make_unique<ArrowArray>());
        export_column(std::move(col), holder->children.back().get());
    }
    fill_array(out, holder, batch.length, 0);
}

}  // namespace pml_cols
