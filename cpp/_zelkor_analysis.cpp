// Binding of the analysis functions: counts, summaries, stacks with
// modules, and opening a capture in recovery mode.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "_zelkor.h"
#include "pml_format.h"
#include "pml_recover.h"
#include "pml_report.h"
#include "pml_stack.h"
#include "pml_summary.h"
#include "pml_summary_arrow.h"
#include "quarvex_reader.h"

namespace py = pybind11;

namespace {

using zelkor::detail_object;
using zelkor::to_py_text;

std::optional<std::vector<int64_t>> indices_of(const py::handle& obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return zelkor::index_list(obj, name);
}

// Runs work(ctx) with the log kept open, on a worker that Ctrl-C and the
// token can stop; ValueError on a closed log, as the other module functions.
template <class F>
auto run_on_open_log(const QuarvexReader& reader, const py::handle& cancel, int tz_offset_seconds, F&& work) {
    return zelkor::run_interruptible(zelkor::token_of(cancel), [&] {
        return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
            if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
            return work();
        });
    });
}

// Rows as dicts, with the batch reader's conversions: the detail text
// becomes the object it spells, stack addresses a list of ints.
py::list rows_to_py(const std::vector<EventOutput>& rows) {
    const py::object json_loads = py::module_::import("json").attr("loads");
    py::list out;
    for (const EventOutput& row : rows) {
        py::dict d;
        for (const auto& [key, value] : row) {
            py::object v;
            if (const auto* text = std::get_if<std::string>(&value)) {
                const bool is_object = key == "detail" && !text->empty() && text->front() == '{';
                v = is_object ? detail_object(*text, json_loads) : py::object(to_py_text(*text));
            } else if (const auto* number = std::get_if<int64_t>(&value)) {
                v = py::int_(*number);
            } else if (const auto* flag = std::get_if<bool>(&value)) {
                v = py::bool_(*flag);
            } else {
                py::list frames;
                for (const uint64_t a : std::get<std::vector<uint64_t>>(value)) frames.append(py::int_(a));
                v = frames;
            }
            d[to_py_text(key)] = v;
        }
        out.append(d);
    }
    return out;
}

py::list count_events_py(const py::handle& core, const py::handle& fields, const py::handle& indices,
                         int tz_offset_seconds, int num_threads, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const std::vector<std::string> names = zelkor::name_list(fields, "fields");
    const std::optional<std::vector<int64_t>> selected = indices_of(indices, "indices");
    const std::vector<EventOutput> rows = run_on_open_log(reader, cancel, tz_offset_seconds, [&] {
        return count_events(reader, names, EventSelection{selected ? &*selected : nullptr}, tz_offset_seconds,
                            num_threads);
    });
    return rows_to_py(rows);
}

py::list summarize_py(const py::handle& core, const std::string& kind, const py::handle& indices,
                      int tz_offset_seconds, int num_threads, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const SummaryKind k = summary_kind_from_name(kind);
    const std::optional<std::vector<int64_t>> selected = indices_of(indices, "indices");
    const std::vector<EventOutput> rows = run_on_open_log(reader, cancel, tz_offset_seconds, [&] {
        return summarize_events(reader, k, EventSelection{selected ? &*selected : nullptr}, tz_offset_seconds,
                                num_threads);
    });
    return rows_to_py(rows);
}

// A summary held for Arrow consumers: each __arrow_c_stream__ call hands
// out a new stream over the same finished rows, which need no open log.
class PySummaryStream {
public:
    explicit PySummaryStream(std::shared_ptr<const SummaryTable> table) : table_(std::move(table)) {}

    py::object arrow_c_stream(const py::object& /*requested_schema*/) const {
        // A requested schema is a wish the protocol lets a producer decline.
        auto* stream = new ArrowArrayStream{};
        export_summary_stream(table_, stream);
        return zelkor::stream_capsule(stream);
    }

    size_t size() const { return table_->rows.size(); }
    std::vector<std::string> columns() const { return summary_column_names(table_->kind); }

private:
    std::shared_ptr<const SummaryTable> table_;
};

std::unique_ptr<PySummaryStream> summary_stream_py(const py::handle& core, const std::string& kind,
                                                   const py::handle& indices, int tz_offset_seconds, int num_threads,
                                                   const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    auto table = std::make_shared<SummaryTable>();
    table->kind = summary_kind_from_name(kind);
    const std::optional<std::vector<int64_t>> selected = indices_of(indices, "indices");
    table->rows = run_on_open_log(reader, cancel, tz_offset_seconds, [&] {
        // The children's names are taken while the log is held open.
        if (table->kind == SummaryKind::PROCESS) {
            for (const auto& [index, p] : reader.process_table())
                table->processes.emplace(index, ChildProcess{p.process_id, p.process_name});
        }
        return summarize_events(reader, table->kind, EventSelection{selected ? &*selected : nullptr},
                                tz_offset_seconds, num_threads, /*raw_times=*/true);
    });
    return std::make_unique<PySummaryStream>(std::move(table));
}

py::list symbolize_py(const py::handle& core, const py::object& event_indices) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const std::vector<int64_t> indices = zelkor::index_list(event_indices, "event_indices");
    // The module records live in the reader's process table; they are read
    // here, with the interpreter lock held, so the log cannot close between.
    if (reader.pvoid_size() == 0) throw py::value_error(zelkor::CLOSED_LOG_MESSAGE);
    const std::vector<std::vector<StackFrame>> stacks = symbolize_stacks(reader, indices);
    py::list out;
    for (const auto& frames : stacks) {
        py::list py_frames;
        for (const StackFrame& f : frames) {
            py::dict d;
            d["address"] = py::int_(f.address);
            if (f.module != nullptr) {
                d["module"] = to_py_text(module_file_name(f.module->path));
                d["module_path"] = to_py_text(f.module->path);
                d["offset"] = py::int_(f.address - f.module->base_address);
            } else {
                d["module"] = py::none();
                d["module_path"] = py::none();
                d["offset"] = py::none();
            }
            d["text"] = to_py_text(frame_text(f.address, f.module));
            py_frames.append(d);
        }
        out.append(py_frames);
    }
    return out;
}

py::list stack_texts_py(const py::handle& core, const py::handle& event_indices, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const std::vector<int64_t> indices = zelkor::index_list(event_indices, "event_indices");
    const StackTexts st = run_on_open_log(reader, cancel, 0, [&] { return stack_texts(reader, indices); });
    return zelkor::stack_text_tuples(st);
}

// The texts of a report's items as Python objects, each made once: a path
// recurs once per process that touched it, and the category names and
// operations are few.
class ReportTexts {
public:
    explicit ReportTexts(const Report& report) {
        paths_.reserve(report.texts.size());
        for (const std::string& t : report.texts) paths_.push_back(to_py_text(t));
    }
    const py::object& path(size_t at) const { return paths_[at]; }
    py::object name(const std::string& value) {
        auto it = names_.find(value);
        if (it == names_.end()) it = names_.emplace(value, to_py_text(value)).first;
        return it->second;
    }

private:
    std::vector<py::object> paths_;
    std::unordered_map<std::string, py::object> names_;
};

// The report's items as tuples (process_index, category, path, detail,
// operation, count, bytes, first_time, last_time, and the texts of those
// two times, the last only for the items that use files) and the
// number of selected events that could not be read.
py::tuple report_py(const py::handle& core, const py::handle& indices, int tz_offset_seconds, int num_threads,
                    const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const std::optional<std::vector<int64_t>> selected = indices_of(indices, "indices");
    const Report report = run_on_open_log(reader, cancel, tz_offset_seconds, [&] {
        return build_report(reader, EventSelection{selected ? &*selected : nullptr}, tz_offset_seconds, num_threads);
    });
    ReportTexts texts(report);
    py::list items(report.items.size());
    size_t at = 0;
    for (const ReportItem& item : report.items) {
        // The last time's text is wanted only where a cross reference may
        // use it: by the items that use files.
        const bool use = item.category == ReportCategory::FILE_READ || item.category == ReportCategory::IMAGE ||
                         item.category == ReportCategory::STARTED;
        items[at++] = py::make_tuple(
            item.process_index, texts.name(report_category_name(item.category)), texts.path(item.path),
            item.detail.empty() ? py::object(py::none()) : py::object(to_py_text(item.detail)),
            texts.name(item.operation), item.count, item.bytes, item.first_time, item.last_time,
            to_py_text(pml_fmt::format_timestamp(item.first_time, tz_offset_seconds)),
            use ? py::object(to_py_text(pml_fmt::format_timestamp(item.last_time, tz_offset_seconds)))
                : py::object(py::none()));
    }
    return py::make_tuple(items, report.damaged);
}

// A comparison's items of the whole capture as tuples (category, path,
// detail text or None, protocol, process index or None), in the order
// met, and the number of events that could not be read. The processes in
// `apart` keep their own items (with their index); the others' are pooled
// (None).
py::tuple compare_items_py(const py::handle& core, const std::vector<uint32_t>& apart, int tz_offset_seconds,
                           int num_threads, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const Report report = run_on_open_log(reader, cancel, tz_offset_seconds, [&] {
        return build_compare_items(reader, apart, tz_offset_seconds, num_threads);
    });
    ReportTexts texts(report);
    py::list items(report.items.size());
    size_t at = 0;
    for (const ReportItem& item : report.items) {
        items[at++] = py::make_tuple(
            texts.name(report_category_name(item.category)), texts.path(item.path),
            item.detail.empty() ? py::object(py::none()) : py::object(to_py_text(item.detail)),
            texts.name(item.operation), item.apart ? py::object(py::int_(item.process_index)) : py::object(py::none()));
    }
    return py::make_tuple(items, report.damaged);
}

py::object open_recovered_py(const std::string& path) {
    std::unique_ptr<QuarvexReader> reader;
    {
        py::gil_scoped_release unlocked;
        reader = std::make_unique<QuarvexReader>(path, QuarvexReader::Recover{});
    }
    return zelkor::make_core(std::move(reader));
}

py::object recovery_report_py(const py::handle& core) {
    const RecoveryReport* r = zelkor::reader_of(core).recovery_report();
    if (r == nullptr) return py::none();
    py::dict d;
    d["events_found"] = py::int_(r->events_found);
    d["header_event_count"] = py::int_(r->header_event_count);
    d["first_event_offset"] = py::int_(r->first_event_offset);
    d["stop_offset"] = py::int_(r->stop_offset);
    d["stop_reason"] = to_py_text(r->stop_reason);
    py::list missing;
    for (const auto& t : r->missing_tables) missing.append(to_py_text(t));
    d["missing_tables"] = missing;
    d["ordinary_refusal"] = r->ordinary_refusal.empty() ? py::object(py::none()) : py::object(to_py_text(r->ordinary_refusal));
    return d;
}

// The selected events (indices, or every event) whose record header lies
// outside the file: the ones counts and summaries leave out and column
// reads give as rows of nulls. Only the offsets are looked at, never the
// mapping.
std::vector<int64_t> damaged_indices(const QuarvexReader& reader, const std::optional<std::vector<int64_t>>& selected) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) {
        if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
        std::vector<int64_t> damaged;
        const auto check = [&](int64_t i) {
            if (i >= 0 && i < ctx.event_count && !event_header_fits(ctx.buf_len, ctx.offsets[i]))
                damaged.push_back(i);
        };
        if (selected) {
            for (const int64_t i : *selected) check(i);
        } else {
            for (int64_t i = 0; i < ctx.event_count; ++i) check(i);
        }
        return damaged;
    });
}

int64_t damaged_events_py(const py::handle& core, const py::handle& indices) {
    return static_cast<int64_t>(damaged_indices(zelkor::reader_of(core), indices_of(indices, "indices")).size());
}

std::vector<int64_t> damaged_indices_py(const py::handle& core, const py::handle& indices) {
    return damaged_indices(zelkor::reader_of(core), indices_of(indices, "indices"));
}

}  // namespace

void bind_analysis(py::module_& m) {
    m.def("damaged_events", &damaged_events_py, py::arg("core"), py::arg("indices") = py::none(),
          "How many of the selected events (indices, or None for all) have a record outside the file: counts "
          "and summaries leave them out.");
    m.def("damaged_indices", &damaged_indices_py, py::arg("core"), py::arg("indices") = py::none(),
          "The event indices among the selected ones (indices, or None for all) whose record lies outside the "
          "file, in the order given.");
    m.def("count_events", &count_events_py, py::arg("core"), py::arg("fields"), py::arg("indices"),
          py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "Rows of the distinct values of the fields among the selected events (indices, or None for all) "
          "with their counts, most frequent first.");
    m.def("summarize", &summarize_py, py::arg("core"), py::arg("kind"), py::arg("indices"),
          py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "Rows of the file, registry, network or process summary of the selected events, largest total first.");
    py::class_<PySummaryStream>(m, "SummaryStream",
                                "A finished summary as typed columns; an Arrow stream source (__arrow_c_stream__) "
                                "that can be read any number of times.")
        .def("__arrow_c_stream__", &PySummaryStream::arrow_c_stream, py::arg("requested_schema") = py::none())
        .def("__len__", &PySummaryStream::size)
        .def_property_readonly("columns", &PySummaryStream::columns);
    m.def("summary_stream", &summary_stream_py, py::arg("core"), py::arg("kind"), py::arg("indices"),
          py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "The file, registry, network or process summary of the selected events as a SummaryStream, largest "
          "total first.");
    m.def("symbolize", &symbolize_py, py::arg("core"), py::arg("event_indices"),
          "For each event, its stack frames with the module that holds each address.");
    m.def("stack_texts", &stack_texts_py, py::arg("core"), py::arg("event_indices"), py::arg("cancel") = py::none(),
          "For each event, a tuple of its stack frames as texts such as 'ntdll.dll+0x1234' (None for a damaged "
          "event).");
    m.def("report", &report_py, py::arg("core"), py::arg("indices"), py::arg("tz_offset_seconds"),
          py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "What each process of the selected events (indices, or None for all) did: a list of items "
          "(process_index, category, path, detail, operation, count, bytes, first_time, last_time, "
          "first_time_text, last_time_text) and the number of selected events that could not be read.");
    m.def("compare_items", &compare_items_py, py::arg("core"), py::arg("apart"), py::arg("tz_offset_seconds"),
          py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "What a comparison of captures looks at, from one pass over every event: a list of items (category, "
          "path, detail_text, protocol, process_index) in the order first met, where only the processes in "
          "apart keep their index (the others' items are pooled, None), and the number of events that could "
          "not be read.");
    m.def("open_recovered", &open_recovered_py, py::arg("path"),
          "A QuarvexReaderCore for a capture cut short or with damaged offsets or tables, its events found by "
          "walking the records.");
    m.def("recovery_report", &recovery_report_py, py::arg("core"),
          "What a recovering open found, or None for an ordinary open.");
}
