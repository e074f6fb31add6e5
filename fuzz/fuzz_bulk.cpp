// libFuzzer target over the native reader's bulk paths: the input is a whole
// log file, opened ordinarily and in recovery mode, and for each open the
// first events are read as typed columns (every field, the named stack and
// the detail text) and handed over as Arrow arrays, rendered as each export
// text format, counted by several fields (the stack addresses among them),
// summarised in every kind, and their stacks named.
//
// Besides what the sanitizers and the memory limits see, these are findings:
// the paths disagreeing on how many frames an event's stack has, and more
// frames than the file can hold. A record's frames end where the next
// record begins (or with the file), so along events whose offsets ascend
// the stacks share no byte: the frames of a read are at most the file's
// pointer-sized words once per ascending run of offsets. More means a depth
// word was believed beyond its record, the amplification this target
// exists to catch (a 52-byte record claiming 65,535 frames).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mem_file.h"
#include "pml_columns.h"
#include "pml_preprocess.h"
#include "pml_stack.h"
#include "pml_summary.h"
#include "pml_summary_arrow.h"
#include "quarvex_reader.h"

namespace {

// Events read per open: enough to reach the tables, records and stacks of
// any input the fuzzer grows, few enough that an execution stays fast.
constexpr int64_t MAX_EVENTS = 48;


[[noreturn]] void finding(const char* what, int64_t a, int64_t b) {
    std::fprintf(stderr, "==FINDING== %s (%lld, %lld)\n", what, static_cast<long long>(a),
                 static_cast<long long>(b));
    std::abort();
}

// Every column the columnar read knows: the fields of the vocabulary and
// the columns that exist only on the output side.
std::vector<std::string> all_columns() {
    std::vector<std::string> out;
    for (const auto& [name, meta] : pml_pre::field_registry()) out.push_back(name);
    for (const char* extra : {"stack", "time_of_day", "sequence", "detail_text"}) out.push_back(extra);
    return out;
}

// The frames a read of events [0, n) may have at most (see the top).
int64_t frame_budget(const QuarvexReader& reader, int64_t n, int64_t file_size) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) {
        int64_t runs = n > 0 ? 1 : 0;
        for (int64_t i = 0; i + 1 < n && i + 1 < ctx.event_count; ++i)
            if (ctx.offsets[i + 1] <= ctx.offsets[i]) ++runs;
        return runs * (file_size / std::max(ctx.pvoid_size, 1));
    });
}

void release(ArrowArray& a) {
    if (a.release != nullptr) a.release(&a);
}
void release(ArrowSchema& s) {
    if (s.release != nullptr) s.release(&s);
}

// Frames per row of the columnar read's stacktrace (addresses) and stack
// (named) columns.
struct ColumnFrames {
    std::vector<int64_t> addresses;
    std::vector<int64_t> named;
};

void read_columns(const QuarvexReader& reader, const std::vector<std::string>& names, const std::vector<int64_t>& rows,
                  int threads, ColumnFrames& frames, volatile size_t& sink) {
    const std::vector<pml_cols::ColumnSpec> specs = pml_cols::column_specs(names);
    pml_cols::Selection selection;
    selection.indices = std::make_shared<const std::vector<int64_t>>(rows);
    pml_cols::ColumnReader columns(reader, specs, selection, 3600, threads);

    ArrowSchema schema{};
    pml_cols::export_schema(specs, &schema);
    release(schema);
    for (pml_cols::ColumnBatch& batch : columns.read_batches(0, columns.size())) {
        for (size_t c = 0; c < specs.size(); ++c) {
            const pml_cols::ColumnData& col = batch.columns[c];
            std::vector<int64_t>* per_row = specs[c].name == "stacktrace" ? &frames.addresses
                                            : specs[c].name == "stack"    ? &frames.named
                                                                          : nullptr;
            if (per_row != nullptr) {
                for (int64_t r = 0; r < col.length; ++r)
                    per_row->push_back(col.offsets[static_cast<size_t>(r) + 1] - col.offsets[static_cast<size_t>(r)]);
            }
            sink = sink + col.chars.size() + col.items.size() + col.values.size();
        }
        ArrowArray array{};
        pml_cols::export_batch(std::move(batch), specs, &array);
        release(array);
    }
}

void render_texts(const QuarvexReader& reader, const std::vector<std::string>& names, const std::vector<int64_t>& rows,
                  int threads, size_t max_part_bytes, pml_cols::ClockStyle clock, volatile size_t& sink) {
    pml_cols::Selection selection;
    selection.indices = std::make_shared<const std::vector<int64_t>>(rows);
    pml_cols::ColumnReader columns(reader, pml_cols::column_specs(names), selection, -7200, threads);
    columns.set_max_part_bytes(max_part_bytes);
    columns.set_clock_style(clock);
    std::vector<pml_cols::TextPart> parts;
    for (const auto format : {pml_cols::TextFormat::Csv, pml_cols::TextFormat::Jsonl,
                              pml_cols::TextFormat::ProcmonCsv}) {
        sink = sink + columns.text_header(format).size();
        int64_t begin = 0;
        while (begin < columns.size()) {
            int64_t damaged = 0;
            const int64_t end = columns.read_text(format, begin, columns.size(), parts, damaged);
            if (end <= begin) finding("a text chunk rendered no row", begin, end);
            for (const auto& part : parts) sink = sink + part.size();
            begin = end;
        }
    }
}

void bulk(const QuarvexReader& reader, int64_t file_size, uint8_t knob, volatile size_t& sink) {
    static const std::vector<std::string> columns = all_columns();
    const int64_t n = std::min<int64_t>(reader.event_count(), MAX_EVENTS);
    std::vector<int64_t> rows(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = i;
    const int threads = 1 + (knob & 1);

    ColumnFrames frames;
    read_columns(reader, columns, rows, threads, frames, sink);
    const int64_t budget = frame_budget(reader, n, file_size);
    int64_t total = 0;
    for (size_t r = 0; r < frames.addresses.size(); ++r) {
        if (frames.addresses[r] != frames.named[r])
            finding("stacktrace and stack columns disagree on a row's frames", frames.addresses[r], frames.named[r]);
        total += frames.addresses[r];
    }
    if (total > budget) finding("more stack frames than the file holds", total, budget);

    // Small parts now and then, so that rows of large texts end chunks early.
    const size_t max_part = (knob & 2) ? 512 : pml_cols::ColumnReader::DEFAULT_MAX_PART_BYTES;
    const pml_cols::ClockStyle clock{(knob & 4) != 0, (knob & 8) ? ',' : '.'};
    render_texts(reader, columns, rows, threads, max_part, clock, sink);

    const StackTexts named = stack_texts(reader, rows);
    for (size_t r = 0; r < named.size(); ++r) {
        const auto count = static_cast<int64_t>(named.frames_of(r).size());
        if (count != frames.addresses[r]) finding("stack_texts and the columns disagree on a row's frames", count,
                                                  frames.addresses[r]);
        for (const uint32_t t : named.frames_of(r)) sink = sink + named.texts[t].size();
    }
    for (int64_t i = 0; i < n; ++i) {
        try {
            const auto stacks = symbolize_stacks(reader, {i});
            const auto count = static_cast<int64_t>(stacks.front().size());
            if (count != frames.addresses[static_cast<size_t>(i)])
                finding("symbolize_stacks and the columns disagree on a row's frames", count,
                        frames.addresses[static_cast<size_t>(i)]);
            for (const StackFrame& f : stacks.front()) sink = sink + frame_text(f.address, f.module).size();
        } catch (const std::runtime_error&) {
            // an event whose record lies outside the file
        }
    }

    const EventSelection selection{&rows};
    for (const std::vector<std::string>& fields :
         {std::vector<std::string>{"stacktrace"}, {"process_name", "operation"}, {"path", "result", "detail"},
          {"detail_text"}, {"timestamp", "duration", "user", "command_line", "is_64_bit"}}) {
        int64_t counted = 0;
        for (const EventOutput& row : count_events(reader, fields, selection, 0, threads))
            counted += std::get<int64_t>(row.back().second);
        if (counted > n) finding("more events counted than selected", counted, n);
    }
    for (const auto kind : {SummaryKind::FILES, SummaryKind::REGISTRY, SummaryKind::NETWORK, SummaryKind::PROCESS}) {
        auto table = std::make_shared<SummaryTable>();
        table->kind = kind;
        table->rows = summarize_events(reader, kind, selection, 0, threads, /*raw_times=*/(knob & 16) != 0);
        if (static_cast<int64_t>(table->rows.size()) > n) finding("more summary rows than events", table->rows.size(), n);
        if (knob & 16) {
            for (const auto& [index, p] : reader.process_table())
                table->processes.emplace(index, ChildProcess{p.process_id, p.process_name});
            ArrowArrayStream stream{};
            export_summary_stream(table, &stream, 4);
            ArrowSchema schema{};
            if (stream.get_schema(&stream, &schema) == 0) release(schema);
            for (;;) {
                ArrowArray array{};
                if (stream.get_next(&stream, &array) != 0 || array.release == nullptr) break;
                sink = sink + static_cast<size_t>(array.length);
                release(array);
            }
            stream.release(&stream);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemFile file(data, size);
    const uint8_t knob = size > 0 ? data[size - 1] : 0;  // the file's last byte rarely matters to it
    volatile size_t sink = 0;
    for (const bool recover : {false, true}) {
        std::unique_ptr<QuarvexReader> reader;
        try {
            reader = recover ? std::make_unique<QuarvexReader>(file.path(), QuarvexReader::Recover{})
                             : std::make_unique<QuarvexReader>(file.path());
        } catch (const std::runtime_error&) {
            continue;  // a refused file
        }
        if (const RecoveryReport* report = reader->recovery_report()) {
            if (static_cast<int64_t>(report->events_found) > static_cast<int64_t>(size) / 52)
                finding("more records found than fit in the file", report->events_found, size);
            sink = sink + report->stop_reason.size();
        }
        bulk(*reader, static_cast<int64_t>(size), knob, sink);
    }
    return 0;
}
