// Mapped captures that shrink under the reader.
//
// A capture is read through a read-only mapping of its whole file. When the
// file is truncated while it is mapped (copied over, rotated, synced), every
// read of a page past its new end raises SIGBUS, which would end the whole
// process without a word. The guard below catches that fault for the
// mappings registered with it: it puts zero-filled pages over the lost part
// of the mapping, so the read that faulted goes on and sees zeros (which the
// decoders already treat as damage), and marks the mapping changed. The
// reader then refuses the result of any call that ran while the mapping
// changed (see QuarvexReader::check_unchanged). Faults on other addresses go
// to whatever handler was installed before, as if the guard were not there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pml_mapping {

// Registers [base, base + size) and returns its slot, or -1 when every slot
// is taken (the mapping then has no guard: a fault in it stays fatal).
// Installs the signal handler on first use.
int guard(const void* base, size_t size);

// Before the mapping is unmapped; slot may be -1.
void unguard(int slot);

// True once a fault was caught in the mapping of slot.
bool changed(int slot);

}  // namespace pml_mapping
