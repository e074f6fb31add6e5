// The cancellation flag: who sees a request, and the scan stopping on it.
#include <gtest/gtest.h>

#include <thread>

#include "pml_cancel.h"
#include "pml_filter_core.h"

using pml_cancel::Flag;
using pml_cancel::Token;

// A Flag bound to a token reports only requests made after that Flag was built. A Flag made later
// starts clear even though the token was already asked, so an old request does not stop a new
// call.
TEST(Cancel, TokenRequestsReachOnlyCallsStartedBeforeThem) {
    Token token;
    Flag running(&token);
    EXPECT_FALSE(running.requested());
    token.request();
    EXPECT_TRUE(running.requested());
    Flag later(&token);  // started after the request: runs normally
    EXPECT_FALSE(later.requested());
    // poll throws Cancelled once its flag is requested. A null flag can never cancel.
    EXPECT_THROW(pml_cancel::poll(&running), pml_cancel::Cancelled);
    EXPECT_NO_THROW(pml_cancel::poll(&later));
    EXPECT_NO_THROW(pml_cancel::poll(nullptr));
}

// With no token, request sets this flag directly.
TEST(Cancel, FlagWithoutTokenIsSetDirectly) {
    Flag flag;
    EXPECT_FALSE(flag.requested());
    flag.request();
    EXPECT_TRUE(flag.requested());
}

// Scope makes a flag the current one for this thread only and restores the previous one when it
// ends. Another thread sees none.
TEST(Cancel, ScopeIsPerThreadAndNests) {
    Flag outer;
    Flag inner;
    EXPECT_EQ(pml_cancel::current(), nullptr);
    {
        pml_cancel::Scope a(&outer);
        EXPECT_EQ(pml_cancel::current(), &outer);
        {
            pml_cancel::Scope b(&inner);
            EXPECT_EQ(pml_cancel::current(), &inner);
        }
        EXPECT_EQ(pml_cancel::current(), &outer);
        const Flag* seen_elsewhere = &outer;
        std::thread([&] { seen_elsewhere = pml_cancel::current(); }).join();
        EXPECT_EQ(seen_elsewhere, nullptr);
    }
    EXPECT_EQ(pml_cancel::current(), nullptr);
}

TEST(Cancel, ScanStopsBeforeTouchingAnEventOnceRequested) {
    // No mapping and no offsets: a scan that read a single event would crash.
    Flag flag;
    flag.request();
    ScanContext ctx;
    ctx.cancel = &flag;
    WorkerResult chunk;
    chunk.lo = 0;
    chunk.hi = 1'000'000;
    EXPECT_THROW(worker_tree(ctx, {}, {}, 0, chunk), pml_cancel::Cancelled);
    EXPECT_TRUE(chunk.results.empty());
}

// run_chunks must pass a worker's Cancelled on to its caller rather than finish quietly.
TEST(Cancel, EveryWorkerOfAParallelScanStops) {
    Flag flag;
    flag.request();
    ScanContext ctx;
    ctx.cancel = &flag;
    std::vector<WorkerResult> chunks(4);
    for (size_t t = 0; t < chunks.size(); ++t) {
        chunks[t].lo = static_cast<int64_t>(t) * 1000;
        chunks[t].hi = chunks[t].lo + 1000;
    }
    EXPECT_THROW(run_chunks(chunks, [&](WorkerResult& wr) { worker_tree(ctx, {}, {}, 0, wr); }),
                 pml_cancel::Cancelled);
}
