// Compiled trees as the scan evaluates them: shapes that only native callers
// can build, process masks, thread counts, chunk runs that fail, and the
// pattern engine on texts long enough to break a backtracking matcher.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pml_filter_core.h"

namespace {

// The memo of name answers forgets keys that share a slot, but never answers
// for a key with another key's answer.
TEST(NameMemo, AnswersOnlyForTheKeyItWasToldAbout) {
    // Each k gives a distinct key: the third field multiplies k by an odd constant, which is
    // one-to-one on 32-bit values, so no two of the 5000 puts share a whole key.
    const TreeRule rules[2];
    NameMemo memo;
    const auto key = [&](uint32_t k) {
        return NameMatchKey{&rules[k % 2], k % 7, k * 2654435761u, static_cast<int32_t>(k % 3) - 1};
    };
    // Expected answers mix both values: k = 5 gives (35 + 1) % 3 = 0, true; k = 1 gives 7 % 3 = 1,
    // false.
    const auto answer = [](uint32_t k) { return (k * 7 + k / 5) % 3 == 0; };
    // Every key goes in before any lookup, so later keys may push earlier ones out of a shared
    // slot.
    for (uint32_t k = 0; k < 5000; ++k) memo.put(key(k), answer(k));
    size_t remembered = 0;
    for (uint32_t k = 0; k < 5000; ++k) {
        // A null result means forgotten and is allowed; only an answer that comes back is checked,
        // and it must be the one put for this very key.
        if (const bool* known = memo.find(key(k))) {
            EXPECT_EQ(*known, answer(k)) << k;
            ++remembered;
        }
    }
    EXPECT_GT(remembered, 0u);
    EXPECT_NE(memo.find(key(4999)), nullptr);  // the last one put is always there
    // Its second field is 99, which k % 7 never yields, so this key was never put and must not
    // borrow the answer of a key sharing its slot.
    EXPECT_EQ(memo.find(NameMatchKey{&rules[0], 99, 1, 0}), nullptr);
}

// Ten bare event headers, back to back; event i has thread id i. The offsets
// array has two more entries: one whose header crosses the end of the file
// and one that starts after it.
struct TenEvents {
    // One header of EVT_HEADER_SIZE zero bytes per event, with only the thread id byte set.
    std::vector<uint8_t> file;
    // Twelve start offsets: ten real headers, then the two that must not produce events.
    std::vector<int64_t> offsets;
    ScanContext ctx;

    TenEvents() {
        for (uint32_t i = 0; i < 10; ++i) {
            offsets.push_back(static_cast<int64_t>(file.size()));
            std::vector<uint8_t> rec(EVT_HEADER_SIZE, 0);
            rec[EVT_THREAD_ID] = static_cast<uint8_t>(i);
            file.insert(file.end(), rec.begin(), rec.end());
        }
        // Starts EVT_HEADER_SIZE - 1 bytes before the end, so the header needs one byte more than
        // the file holds; no expected result contains index 10 or 11, so the scan has to skip
        // both.
        offsets.push_back(static_cast<int64_t>(file.size()) - EVT_HEADER_SIZE + 1);
        offsets.push_back(static_cast<int64_t>(file.size()) + 8);
        ctx.buf = file.data();
        ctx.buf_len = static_cast<int64_t>(file.size());
        ctx.offsets = offsets.data();
    }

    // One worker covers offset indices 0 to 12 and returns the indices of the events the tree
    // accepts, in ascending order as the cases expect.
    std::vector<int64_t> scan(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules) const {
        WorkerResult wr;
        wr.lo = 0;
        wr.hi = static_cast<int64_t>(offsets.size());
        worker_tree(ctx, nodes, rules, 0, wr);
        return wr.results;
    }
};

// Gives a brace list a vector type, so indices({}) can be compared with a scan result.
std::vector<int64_t> indices(std::initializer_list<int64_t> list) { return list; }

std::vector<int64_t> all_ten() {
    std::vector<int64_t> v(10);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Compares the 4-byte field at EVT_THREAD_ID, which each TenEvents record sets to its own index.
TreeRule tid_rule(int op, uint64_t value) {
    TreeRule r;
    r.type = RT_HEADER_CMP;
    r.field_offset = EVT_THREAD_ID;
    r.field_size = 4;
    r.op_id = op;
    r.int_value = value;
    return r;
}

// Children are indices into the node vector and node 0 is the root; groups carry rule index -1 and
// leaves carry no children.
TreeNode group(int type, std::vector<int> children) { return TreeNode{type, -1, std::move(children)}; }
TreeNode leaf(int rule_idx) { return TreeNode{NT_LEAF, rule_idx, {}}; }

struct ShapeCase {
    const char* what;
    std::vector<TreeNode> nodes;
    std::vector<int64_t> expected;
};

TEST(FilterEval, ShapesOnlyNativeCallersBuild) {
    const TenEvents log;
    const std::vector<TreeRule> rules = {tid_rule(OP_LE, 2), tid_rule(OP_GE, 8)};
    // Rule 0 is tid <= 2 and rule 1 is tid >= 8. AND of leaf 0 and a leaf naming rule 9 keeps 0 to
    // 2, since the missing rule counts as true; NOT over leaves 0 and 1 gives 3 to 9, where
    // applying leaf 1 as well would also drop 8 and 9.
    const ShapeCase cases[] = {
        {"empty AND accepts", {group(NT_AND, {})}, all_ten()},
        {"empty OR rejects", {group(NT_OR, {})}, {}},
        {"NOT without a child accepts", {group(NT_NOT, {})}, all_ten()},
        {"NOT of an empty OR accepts", {group(NT_NOT, {1}), group(NT_OR, {})}, all_ten()},
        {"child index past the nodes is true", {group(NT_AND, {1, 7})}, all_ten()},
        {"negative child index is true", {group(NT_OR, {-1, 1}), leaf(0)}, all_ten()},
        {"rule index past the rules is true", {group(NT_AND, {1, 2}), leaf(0), leaf(9)}, {0, 1, 2}},
        {"unknown node kind is true", {TreeNode{42, -1, {}}}, all_ten()},
        {"OR of two rules", {group(NT_OR, {1, 2}), leaf(0), leaf(1)}, {0, 1, 2, 8, 9}},
        {"NOT uses its first child only", {group(NT_NOT, {1, 2}), leaf(0), leaf(1)}, {3, 4, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(log.scan(c.nodes, rules), c.expected) << c.what;
}

TEST(FilterEval, HeaderValuesCompareUnsignedAndTheEventIndexSigned) {
    const TenEvents log;
    const std::vector<TreeNode> one_leaf = {leaf(0)};
    // The thread id compares unsigned, so every id is at most UINT64_MAX and none reaches it.
    EXPECT_EQ(log.scan(one_leaf, {tid_rule(OP_LE, UINT64_MAX)}), all_ten());
    EXPECT_EQ(log.scan(one_leaf, {tid_rule(OP_GE, UINT64_MAX)}), indices({}));
    EXPECT_EQ(log.scan(one_leaf, {tid_rule(OP_NE, 3)}), indices({0, 1, 2, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(log.scan(one_leaf, {tid_rule(99, 3)}), all_ten()) << "an unknown operator is true";

    TreeRule index_rule = tid_rule(OP_LE, UINT64_MAX);  // -1 as a signed number
    // The event index compares signed, so the same value acts as -1: no index is <= -1 and every
    // index is >= -1.
    index_rule.field_offset = FIELD_OFFSET_EVENT_INDEX;
    EXPECT_EQ(log.scan(one_leaf, {index_rule}), indices({}));
    index_rule.op_id = OP_GE;
    EXPECT_EQ(log.scan(one_leaf, {index_rule}), all_ten());
}

TEST(FilterEval, ProcessMasks) {
    ProcessMask no_table;
    EXPECT_TRUE(no_table.accepts(0));
    EXPECT_TRUE(no_table.accepts(UINT32_MAX));

    ProcessMask dense;
    // A dense mask is indexed by process id: a nonzero byte accepts, and an id at or past its size
    // is rejected.
    dense.bytes = {0, 1, 0};
    EXPECT_TRUE(dense.accepts(1));
    EXPECT_FALSE(dense.accepts(0));
    EXPECT_FALSE(dense.accepts(3)) << "beyond the mask";

    ProcessMask sparse;
    // A sparse mask looks ids up in matching; an empty list passes nothing, and a neighbour of a
    // listed id such as 69999 fails.
    sparse.sparse = true;
    EXPECT_FALSE(sparse.accepts(0)) << "no process matched";
    sparse.matching = {3, 70000, UINT32_MAX};
    EXPECT_TRUE(sparse.accepts(UINT32_MAX));
    EXPECT_TRUE(sparse.accepts(70000));
    EXPECT_FALSE(sparse.accepts(69999));
}

struct ThreadCase {
    int64_t range;
    int requested;
    int expected;
};

TEST(FilterScan, ThreadCounts) {
    // The expected counts grow by one per 200000 events of range (399999 gives 1, 400000 gives 2,
    // 1000000 gives 5), are capped by the request and by 64, and stay at 1 even for an empty
    // range.
    const ThreadCase cases[] = {
        {300000, 8, 1},      {399999, 64, 1},  {400000, 64, 2},   {2000000, 8, 8},  {1000001, 5, 5},
        {1000000, 9, 5},     {20000000, 100, 64}, {20000000, 3, 3}, {0, 4, 1},        {5, 4, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compute_thread_count(c.range, c.requested), c.expected) << c.range << " / " << c.requested;
    }
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A request of zero or below falls back to the hardware count, capped by MAX_THREADS; the
    // range allows 64 threads, so it is not the limit.
    EXPECT_EQ(compute_thread_count(64 * MIN_EVENTS_PER_THREAD, 0), std::min(hardware, MAX_THREADS));
    EXPECT_EQ(compute_thread_count(64 * MIN_EVENTS_PER_THREAD, -3), std::min(hardware, MAX_THREADS));
}

// n contiguous ranges of ten indices, [10t, 10t + 10), so lo / 10 recovers the chunk number.
std::vector<WorkerResult> chunks(int n) {
    std::vector<WorkerResult> out(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t) {
        out[static_cast<size_t>(t)].lo = t * 10;
        out[static_cast<size_t>(t)].hi = t * 10 + 10;
    }
    return out;
}

TEST(FilterScan, AFailingWorkerIsReportedAfterEveryWorkerFinished) {
    for (const int n : {1, 4}) {
        auto parts = chunks(n);
        std::atomic<int> finished{0};
        const auto work = [&](WorkerResult& wr) {
            // Only chunk 0 fails, and it fails at once, while the others sleep first; had
            // run_chunks rethrown before joining them, finished would be below n - 1.
            if (wr.lo == 0) throw std::runtime_error("worker failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            wr.results.push_back(wr.lo);
            ++finished;
        };
        // The message has to arrive unchanged, and the rethrow lets EXPECT_THROW check the type.
        EXPECT_THROW(
            {
                try {
                    run_chunks(parts, work);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "worker failed");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_EQ(finished.load(), n - 1) << "the other workers ran to their end";
    }
}

TEST(FilterScan, ChunksRunOnTheirOwnThreadsOrAloneOnTheCaller) {
    for (const int n : {1, 4}) {
        auto parts = chunks(n);
        std::vector<std::thread::id> ids(parts.size());
        run_chunks(parts, [&](WorkerResult& wr) {
            // Each chunk writes only its own slot, so the vector needs no lock.
            ids[static_cast<size_t>(wr.lo / 10)] = std::this_thread::get_id();
            wr.results.push_back(wr.hi);
        });
        for (const WorkerResult& wr : parts) EXPECT_EQ(wr.results, std::vector<int64_t>{wr.hi});
        std::set<std::thread::id> distinct(ids.begin(), ids.end());
        // Every chunk saw a different thread; the caller's thread appears only when a single chunk
        // runs.
        EXPECT_EQ(distinct.size(), ids.size());
        EXPECT_EQ(distinct.count(std::this_thread::get_id()), n == 1 ? 1u : 0u);
    }
}

TEST(PmlRegex, SearchesAnywhereIgnoringCase) {
    // Matches anywhere and ignores case: the anchored alternation fits RegOpenKey as a whole, and
    // ^key fails because key only ends the text.
    EXPECT_TRUE(PmlRegex("^reg(open|query)key$").search("RegOpenKey"));
    EXPECT_TRUE(PmlRegex("k.y").search("RegOpenKey"));
    EXPECT_FALSE(PmlRegex("^key").search("RegOpenKey"));
    EXPECT_TRUE(PmlRegex("^$").search(""));
    EXPECT_FALSE(PmlRegex().search("anything")) << "no pattern matches nothing";
}

TEST(PmlRegex, LongTextsDoNotExhaustAWorkersStack) {
    // A backtracking matcher recurses per character and crashes here.
    const std::string text = std::string(200'000, 'a') + "c";
    bool found = false, none = true;
    // found and none are written on the worker and read only after join, which orders the writes
    // before the checks. The first two patterns have to reach the final c; the third has no x to
    // start from.
    std::thread worker([&] {
        found = PmlRegex("a.*c").search(text) && PmlRegex("(a|b)*c").search(text);
        none = PmlRegex("x.*y").search(text);
    });
    worker.join();
    EXPECT_TRUE(found);
    EXPECT_FALSE(none);
}

TEST(PmlRegex, RefusedPatterns) {
    EXPECT_THROW(PmlRegex("(a)\\1"), std::regex_error) << "back-references need the backtracking matcher";
    EXPECT_THROW(PmlRegex("["), std::regex_error);
    // The length limit is inclusive: MAX_PATTERN_LENGTH characters compile, and one more throws
    // runtime_error rather than regex_error.
    EXPECT_THROW(PmlRegex(std::string(PmlRegex::MAX_PATTERN_LENGTH + 1, 'a')), std::runtime_error);
    EXPECT_NO_THROW(PmlRegex(std::string(PmlRegex::MAX_PATTERN_LENGTH, 'a')));
}

}  // namespace
