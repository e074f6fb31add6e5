// The parallel walk over a selection of events that counts, summaries and
// the behaviour report share: the selection cut into contiguous chunks on
// the scan's threads, each thread with its own state, the record header
// asked for a few events ahead, cancellation polled between events.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_cancel.h"
#include "pml_filter_core.h"
#include "pml_types.h"

// The events a count, summary or report looks at: all of them (indices
// null), or the given indices (any order, repeats counted again).
struct EventSelection {
    const std::vector<int64_t>* indices = nullptr;
};

// The header is the one cache miss per event: it is asked for this many
// events early.
constexpr int64_t SCAN_PREFETCH_AHEAD = 8;

// Calls visit(state, event index, record offset, header) for every selected
// event whose header lies inside the file and damaged(state) for each of the
// others, then done(state) once per thread; the states come from
// make_state() and are returned in chunk order. std::out_of_range for a
// selected index outside the log.
template <class State, class Make, class Visit, class Damaged, class Done>
std::vector<State> scan_events(const ScanContext& ctx, int64_t event_count, EventSelection sel, int num_threads,
                               Make make_state, Visit visit, Damaged damaged, Done done) {
    if (sel.indices != nullptr) {
        for (const int64_t i : *sel.indices) {
            if (i < 0 || i >= event_count)
                throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                        std::to_string(event_count) + ")");
        }
    }
    const int64_t n = sel.indices != nullptr ? static_cast<int64_t>(sel.indices->size()) : event_count;
    const int threads = compute_thread_count(n, num_threads);
    std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        chunks[static_cast<size_t>(t)].lo = n * t / threads;
        chunks[static_cast<size_t>(t)].hi = n * (t + 1) / threads;
    }
    std::vector<State> states;
    states.reserve(chunks.size());
    for (size_t t = 0; t < chunks.size(); ++t) states.push_back(make_state());
    run_chunks(chunks, [&](WorkerResult& wr) {
        State& state = states[static_cast<size_t>(&wr - chunks.data())];
        for (int64_t k = wr.lo; k < wr.hi; ++k) {
            if ((k - wr.lo) % pml_cancel::POLL_INTERVAL == 0) pml_cancel::poll(ctx.cancel);
            const int64_t index = sel.indices != nullptr ? (*sel.indices)[static_cast<size_t>(k)] : k;
            if (k + SCAN_PREFETCH_AHEAD < wr.hi) {
                const int64_t ahead = sel.indices != nullptr
                                          ? (*sel.indices)[static_cast<size_t>(k + SCAN_PREFETCH_AHEAD)]
                                          : k + SCAN_PREFETCH_AHEAD;
                const int64_t ahead_off = ctx.offsets[ahead];
                if (event_header_fits(ctx.buf_len, ahead_off)) __builtin_prefetch(ctx.buf + ahead_off);
            }
            const int64_t off = ctx.offsets[index];
            if (!event_header_fits(ctx.buf_len, off)) {
                damaged(state);
                continue;
            }
            visit(state, index, off, read_event_header(ctx.buf + off));
        }
        done(state);
    });
    return states;
}
