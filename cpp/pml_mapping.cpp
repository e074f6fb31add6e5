#include "pml_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace pml_mapping {
namespace {

// A fixed table, so the handler finds a mapping without a lock or an
// allocation. A slot is published by its end (stored last, read first).
struct Slot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> used{false};
    std::atomic<bool> changed{false};
};

constexpr int SLOTS = 4096;
Slot g_slots[SLOTS];
struct sigaction g_previous {};
std::mutex g_install_lock;

void pass_on(int sig, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: returning re-runs the faulting access, which now
    // ends the process as it would have without the guard.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
}

void on_fault(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (Slot& s : g_slots) {
        const uintptr_t end = s.end.load(std::memory_order_acquire);
        if (end == 0) continue;
        const uintptr_t begin = s.begin.load(std::memory_order_acquire);
        if (at < begin || at >= end) continue;
        // From the faulting page to the mapping's end: one fault per change,
        // not one per page still to be read.
        const uintptr_t from = at & ~(page - 1);
        const uintptr_t to = (end + page - 1) & ~(page - 1);
        void* p = mmap(reinterpret_cast<void*>(from), to - from, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            s.changed.store(true, std::memory_order_release);
            errno = saved_errno;
            return;
        }
        break;
    }
    errno = saved_errno;
    pass_on(sig, info, context);
}

// Puts the handler in place unless it already is; a handler installed
// after ours (Python's faulthandler, enabled later) becomes the one faults
// outside the guarded mappings go to.
void install() {
    std::lock_guard<std::mutex> lock(g_install_lock);
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == on_fault)
        return;
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previous);
}

}  // namespace

int guard(const void* base, size_t size) {
    install();
    if (base == nullptr || size == 0) return -1;
    for (int i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
        g_slots[i].changed.store(false);
        g_slots[i].begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
        g_slots[i].end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_release);
        return i;
    }
    return -1;
}

void unguard(int slot) {
    if (slot < 0 || slot >= SLOTS) return;
    g_slots[slot].end.store(0, std::memory_order_release);
    g_slots[slot].begin.store(0, std::memory_order_release);
    g_slots[slot].used.store(false, std::memory_order_release);
}

bool changed(int slot) {
    return slot >= 0 && slot < SLOTS && g_slots[slot].changed.load(std::memory_order_acquire);
}

}  // namespace pml_mapping
