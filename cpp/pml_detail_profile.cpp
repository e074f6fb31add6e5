#include "pml_detail_profile.h"

#include <array>
#include <bitset>
#include <initializer_list>
#include <vector>

#include "pml_types.h"

namespace {

// The characters a member's value can be made of, as the pattern search
// sees them (ASCII letters lowered). ANY for texts from the log; the others
// hold for every value their writers can produce.
enum class Chars : uint8_t {
    ANY,       // names, paths, data, command lines
    NO_COLON,  // flag and enumeration names, "n/a", "<unknown>"
    NUM,       // a decimal number, maybe negative
    HEX,       // "0x" and hexadecimal digits
    TIME,      // "M/D/YYYY h:mm:ss AM" or "n/a"
    TICKS,     // "12.3456789", maybe followed by " seconds"
    BOOL,      // "True" or "False"
};

using ByteSet = std::bitset<256>;

ByteSet set_of(std::string_view chars) {
    ByteSet s;
    for (const char c : chars) s.set(static_cast<unsigned char>(c));
    return s;
}

const ByteSet& chars_set(Chars c) {
    static const std::array<ByteSet, 7> sets = [] {
        std::array<ByteSet, 7> out;
        out[static_cast<int>(Chars::ANY)].set();
        out[static_cast<int>(Chars::NO_COLON)].set().reset(':');
        out[static_cast<int>(Chars::NUM)] = set_of("0123456789-");
        out[static_cast<int>(Chars::HEX)] = set_of("0123456789abcdefx");
        out[static_cast<int>(Chars::TIME)] = set_of("0123456789/: -apmn");
        out[static_cast<int>(Chars::TICKS)] = set_of("0123456789. secondsn");
        out[static_cast<int>(Chars::BOOL)] = set_of("truefals");
        return out;
    }();
    return sets[static_cast<int>(c)];
}

// One member a renderer may write: a fixed key (lower case here, as the
// search compares), or any key from the log when key is empty.
struct Member {
    std::string_view key;
    Chars value;
};

struct Profile {
    uint32_t event_class;
    std::vector<uint16_t> operations;
    std::vector<Member> members;
};

constexpr Member DYNAMIC_KEY{"", Chars::ANY};

// Every member of each listed operation, all its sub-operations together.
// An operation a class's renderer handles but that is not listed here is
// always rendered.
const std::vector<Profile>& profiles() {
    static const std::vector<Profile> table = {
        // Process
        {EC_PROCESS, {0, 1}, {{"pid", Chars::NUM}, {"command line", Chars::ANY}}},
        {EC_PROCESS, {2, 8}, {{"exit status", Chars::NUM}, {"user time", Chars::TICKS},
                              {"kernel time", Chars::TICKS}, {"private bytes", Chars::NUM},
                              {"peak private bytes", Chars::NUM}, {"working set", Chars::NUM},
                              {"peak working set", Chars::NUM}}},
        {EC_PROCESS, {3}, {{"thread id", Chars::NUM}}},
        {EC_PROCESS, {4}, {{"thread id", Chars::NUM}, {"user time", Chars::TICKS}, {"kernel time", Chars::TICKS}}},
        {EC_PROCESS, {5}, {{"image base", Chars::HEX}, {"image size", Chars::HEX}}},
        {EC_PROCESS, {7}, {{"parent pid", Chars::NUM}, {"command line", Chars::ANY},
                           {"current directory", Chars::ANY}, {"environment", Chars::ANY}}},
        // Registry
        {EC_REGISTRY, {0, 1}, {{"desired access", Chars::NO_COLON}, {"granted access", Chars::NO_COLON},
                               {"disposition", Chars::NO_COLON}}},
        {EC_REGISTRY, {3, 7}, {{"query", Chars::NO_COLON}, {"index", Chars::NUM}, {"name", Chars::ANY},
                               {"subkeys", Chars::NUM}, {"values", Chars::NUM}, {"userflags", Chars::HEX},
                               {"handletags", Chars::HEX}, {"length", Chars::NUM}}},
        {EC_REGISTRY, {4, 5, 6}, {{"index", Chars::NUM}, {"name", Chars::ANY}, {"type", Chars::ANY},
                                  {"length", Chars::NUM}, {"data", Chars::ANY}}},
        {EC_REGISTRY, {8}, {{"keysetinformationclass", Chars::NO_COLON}, {"length", Chars::NUM},
                            {"lastwritetime", Chars::NUM}, {"wow64flags", Chars::NUM},
                            {"handletags", Chars::NUM}}},
        {EC_REGISTRY, {12}, {{"hive path", Chars::ANY}}},
        {EC_REGISTRY, {14}, {{"new name", Chars::ANY}}},
        // File system
        {EC_FILE_SYSTEM, {20}, {{"desired access", Chars::NO_COLON}, {"disposition", Chars::NO_COLON},
                                {"options", Chars::NO_COLON}, {"attributes", Chars::NO_COLON},
                                {"sharemode", Chars::NO_COLON}, {"allocationsize", Chars::NO_COLON},
                                {"openresult", Chars::NO_COLON}, {"impersonating", Chars::ANY}}},
        {EC_FILE_SYSTEM, {19}, {{"synctype", Chars::NO_COLON}, {"pageprotection", Chars::NO_COLON}}},
        {EC_FILE_SYSTEM, {3, 5, 23, 24}, {{"offset", Chars::NUM}, {"length", Chars::NUM},
                                          {"i/o flags", Chars::NO_COLON}, {"priority", Chars::NO_COLON}}},
        {EC_FILE_SYSTEM, {37}, {{"exclusive", Chars::BOOL}, {"offset", Chars::NUM}, {"length", Chars::NUM},
                                {"fail immediately", Chars::BOOL}}},
        {EC_FILE_SYSTEM, {2, 4}, {{"mdl", Chars::HEX}}},
        {EC_FILE_SYSTEM, {7}, {{"operation", Chars::NO_COLON}, {"offset", Chars::NUM}, {"length", Chars::NUM}}},
        {EC_FILE_SYSTEM, {17}, {{"endingoffset", Chars::NUM}}},
        {EC_FILE_SYSTEM, {6}, {{"creationtime", Chars::TIME}, {"lastaccesstime", Chars::TIME},
                               {"lastwritetime", Chars::TIME}, {"changetime", Chars::TIME},
                               {"allocationsize", Chars::NUM}, {"endoffile", Chars::NUM},
                               {"fileattributes", Chars::NO_COLON}}},
        {EC_FILE_SYSTEM, {25, 26}, {{"creationtime", Chars::TIME}, {"lastaccesstime", Chars::TIME},
                                    {"lastwritetime", Chars::TIME}, {"changetime", Chars::TIME},
                                    {"fileattributes", Chars::NO_COLON}, {"allocationsize", Chars::NUM},
                                    {"endoffile", Chars::NUM}, {"numberoflinks", Chars::NUM},
                                    {"deletepending", Chars::BOOL}, {"directory", Chars::BOOL},
                                    {"indexnumber", Chars::HEX}, {"name", Chars::ANY},
                                    {"attributes", Chars::NO_COLON}, {"reparsetag", Chars::NO_COLON},
                                    {"replaceifexists", Chars::BOOL}, {"filename", Chars::ANY},
                                    {"delete", Chars::BOOL}}},
        // Profiling
        {EC_PROFILING, {}, {{"user time", Chars::TICKS}, {"kernel time", Chars::TICKS},
                            {"private bytes", Chars::NUM}, {"working set", Chars::NUM}}},
        // Network: the length, then any parameter the log names.
        {EC_NETWORK, {}, {{"length", Chars::NUM}, DYNAMIC_KEY}},
    };
    return table;
}

// A nondeterministic automaton over the texts a profile's renderer can
// write, in any member order and number (a superset: whatever it accepts as
// a substring of some text, the real texts may hold; whatever it refuses,
// they never do).
class Automaton {
public:
    int add_state() {
        edges_.emplace_back();
        empty_.emplace_back();
        return static_cast<int>(edges_.size()) - 1;
    }
    // Characters read from here on belong to member `owner` (-1: the
    // separators and braces between members).
    void set_owner(int owner) { owner_ = owner; }
    void on_char(int from, char c, int to) {
        edges_[from].push_back({to, static_cast<unsigned char>(c), owner_, nullptr});
    }
    void on_set(int from, const ByteSet* set, int to) { edges_[from].push_back({to, 0, owner_, set}); }
    void empty(int from, int to) { empty_[from].push_back(to); }

    // A chain of fixed characters from `from`; returns the last state.
    int chain(int from, std::string_view text) {
        for (const char c : text) {
            const int next = add_state();
            on_char(from, c, next);
            from = next;
        }
        return from;
    }

    // How text can be read, starting in any state: not at all, only with
    // characters of one member (which), or otherwise.
    struct Reading {
        bool possible = false;
        int only_member = -1;  // >= 0: every way of reading it stays in this member
    };
    Reading read(std::string_view text) const {
        // Per state: -2 unreached, -1 reached through more than one member
        // or through structure, m >= 0 reached through member m alone,
        // FRESH before the first character.
        constexpr int UNREACHED = -2;
        constexpr int MIXED = -1;
        constexpr int FRESH = 1 << 30;
        const size_t n = edges_.size();
        std::vector<int> now(n, FRESH);
        std::vector<int> next(n);
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            std::fill(next.begin(), next.end(), UNREACHED);
            bool any = false;
            for (size_t s = 0; s < n; ++s) {
                if (now[s] == UNREACHED) continue;
                for (const Edge& e : edges_[s]) {
                    if (e.set != nullptr ? !e.set->test(c) : e.ch != c) continue;
                    any = true;
                    const int via = e.owner < 0 ? MIXED : now[s] == FRESH || now[s] == e.owner ? e.owner : MIXED;
                    close(next, e.to, via);
                }
            }
            if (!any) return {};
            now.swap(next);
        }
        Reading out{true, UNREACHED};
        for (const int m : now) {
            if (m == UNREACHED) continue;
            if (m == FRESH || m == MIXED || (out.only_member != UNREACHED && out.only_member != m)) return {true, -1};
            out.only_member = m;
        }
        if (out.only_member == UNREACHED) out.only_member = -1;
        return out;
    }

private:
    struct Edge {
        int to;
        unsigned char ch;
        int owner;
        const ByteSet* set;  // null: the one character ch
    };
    // Marks s and every state reached from it without a character as
    // reached through `via`, joining with what reached them already.
    static int join(int was, int via) { return was == -2 ? via : was == via ? was : -1; }
    void close(std::vector<int>& states, int s, int via) const {
        const int joined = join(states[static_cast<size_t>(s)], via);
        if (joined == states[static_cast<size_t>(s)]) return;
        states[static_cast<size_t>(s)] = joined;
        for (const int t : empty_[static_cast<size_t>(s)]) close(states, t, joined);
    }
    int owner_ = -1;
    std::vector<std::vector<Edge>> edges_;
    std::vector<std::vector<int>> empty_;
};

const ByteSet& json_plain_of(Chars c) {
    // A value set without quote, backslash or control character is written
    // as it is in JSON; any other is escaped.
    static const std::array<ByteSet, 7> sets = [] {
        std::array<ByteSet, 7> out;
        for (int i = 0; i < 7; ++i) out[static_cast<size_t>(i)] = chars_set(static_cast<Chars>(i));
        return out;
    }();
    return sets[static_cast<int>(c)];
}

bool needs_escapes(const ByteSet& s) {
    if (s.test('"') || s.test('\\')) return true;
    for (int c = 0; c < 0x20; ++c) {
        if (s.test(static_cast<size_t>(c))) return true;
    }
    return false;
}

// A JSON string's characters from `from` to `to` (both quotes outside): as
// they are, or escaped (a quote or backslash only after a backslash).
void json_string_body(Automaton& a, int from, int to, const ByteSet& chars) {
    static const ByteSet NOT_QUOTE = ByteSet().set().reset('"');
    static const ByteSet EVERY = ByteSet().set();
    const int body = a.add_state();
    a.empty(from, body);
    if (!needs_escapes(chars)) {
        a.on_set(body, &chars, body);
    } else {
        const int after_backslash = a.add_state();
        a.on_set(body, &NOT_QUOTE, body);
        a.on_char(body, '\\', after_backslash);
        a.on_set(after_backslash, &EVERY, body);
    }
    a.empty(body, to);
}

Automaton build(const std::vector<Member>& members, DetailStyle style) {
    static const ByteSet NUMBER = set_of("0123456789-");
    Automaton a;
    const bool json = style == DetailStyle::Json;
    const int start = a.add_state();       // before the first member
    const int member = a.add_state();      // where a member begins
    const int member_end = a.add_state();  // after a member's value
    a.empty(start, member);
    const int separator = a.chain(member_end, ", ");
    a.empty(separator, member);
    if (json) {
        const int open = a.add_state();
        a.on_char(open, '{', start);
        const int closed = a.add_state();
        a.on_char(start, '}', closed);
        a.on_char(member_end, '}', closed);
    }
    for (size_t index = 0; index < members.size(); ++index) {
        const Member& m = members[index];
        const ByteSet& value = json ? json_plain_of(m.value) : chars_set(m.value);
        a.set_owner(static_cast<int>(index));
        int key_end;
        if (json) {
            const int key_start = a.add_state();
            a.on_char(member, '"', key_start);
            key_end = a.add_state();
            if (m.key.empty()) {
                json_string_body(a, key_start, key_end, chars_set(Chars::ANY));
            } else {
                a.empty(a.chain(key_start, m.key), key_end);
            }
            key_end = a.chain(key_end, "\": ");
            // A quoted value, or a number written as it is.
            const int quoted = a.add_state();
            a.on_char(key_end, '"', quoted);
            const int quoted_end = a.add_state();
            json_string_body(a, quoted, quoted_end, value);
            a.on_char(quoted_end, '"', member_end);
            const int number = a.add_state();
            a.on_set(key_end, &NUMBER, number);
            a.on_set(number, &NUMBER, number);
            a.empty(number, member_end);
        } else {
            if (m.key.empty()) {
                key_end = a.add_state();
                a.empty(member, key_end);
                a.on_set(key_end, &chars_set(Chars::ANY), key_end);
            } else {
                key_end = a.chain(member, m.key);
            }
            const int value_state = a.chain(key_end, ": ");
            a.on_set(value_state, &value, value_state);
            a.empty(value_state, member_end);
        }
        a.set_owner(-1);
    }
    return a;
}

bool class_has_handler(uint32_t event_class, uint16_t operation) {
    switch (event_class) {
        case EC_PROCESS: return process_detail_has_handler(operation);
        case EC_REGISTRY: return registry_detail_has_handler(operation);
        case EC_FILE_SYSTEM: return fs_detail_has_handler(operation);
        case EC_PROFILING:
        case EC_NETWORK: return true;
        default: return false;
    }
}

const Profile* find_profile(uint32_t event_class, uint16_t operation) {
    for (const Profile& p : profiles()) {
        if (p.event_class != event_class) continue;
        if (p.operations.empty()) return &p;
        for (const uint16_t op : p.operations) {
            if (op == operation) return &p;
        }
    }
    return nullptr;
}

}  // namespace

DetailPlan detail_plan(uint32_t event_class, uint16_t operation, DetailStyle style,
                       std::string_view folded_pattern) {
    if (folded_pattern.empty()) return {DetailReach::MAYBE, {}};
    const std::vector<Member>* members = nullptr;
    static const std::vector<Member> none;
    if (class_has_handler(event_class, operation)) {
        const Profile* p = find_profile(event_class, operation);
        if (p == nullptr) return {DetailReach::MAYBE, {}};
        members = &p->members;
    } else {
        members = &none;
    }
    const Automaton::Reading r = build(*members, style).read(folded_pattern);
    if (!r.possible) return {DetailReach::NO, {}};
    if (r.only_member < 0) return {DetailReach::MAYBE, {}};
    const Member& m = (*members)[static_cast<size_t>(r.only_member)];
    // A key named by the log is not one member that can be picked out.
    if (m.key.empty()) return {DetailReach::MAYBE, {}};
    return {DetailReach::MAYBE, m.key};
}

DetailReach detail_may_contain(uint32_t event_class, uint16_t operation, DetailStyle style,
                               std::string_view folded_pattern) {
    return detail_plan(event_class, operation, style, folded_pattern).reach;
}
