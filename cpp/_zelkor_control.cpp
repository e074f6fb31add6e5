// Module functions that can be stopped: the filter scan and the lenient bulk
// read that the Python layer uses, the cancellation token they take, and the
// translation of native errors whose message holds undecodable bytes.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "_zelkor.h"
#include "pml_cancel.h"
#include "pml_mapping.h"
#include "pml_preprocess.h"
#include "pml_stack.h"
#include "quarvex_reader.h"

namespace py = pybind11;

namespace {

// A file mapping made in Python (mmap.mmap) under the same guard as the
// reader's own: a read past the end of a file cut meanwhile sees zeros and
// sets `changed`, instead of ending the process. Holds the buffer, so the
// mapping cannot be closed while it is guarded.
class BufferGuard {
public:
    explicit BufferGuard(const py::buffer& buffer) : view_(buffer.request()) {
        if (view_.size > 0) slot_ = pml_mapping::guard(view_.ptr, static_cast<size_t>(view_.size));
    }
    ~BufferGuard() { pml_mapping::unguard(slot_); }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

    bool changed() const { return pml_mapping::changed(slot_); }
    void close() {
        pml_mapping::unguard(slot_);
        slot_ = -1;
        view_ = py::buffer_info();
    }

private:
    py::buffer_info view_;
    int slot_ = -1;
};

// Python's handle on a pml_cancel::Token: shared by one Log and the calls it
// makes, requested from any thread.
struct CancelToken {
    pml_cancel::Token token;
};

// Events read between two polls of the cancellation flag.
constexpr size_t READ_CHUNK = 2048;

// Output of the lenient read: the rows of the readable events, in call
// order, and the positions (in the index list) of the damaged ones.
struct LenientBatch {
    std::vector<EventOutput> records;
    std::vector<size_t> damaged_positions;
};

// The field that names each stack frame by its module; made here beside the
// batch read's own fields, not by it.
constexpr const char* STACK_FIELD = "stack";

bool is_stack_field(const std::string& name) {
    std::string lowered = pml_pre::trim(name);
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lowered == STACK_FIELD;
}

// The keys of a row, in the order the batch read produces them: the
// event index, then each selected field that has a value (duplicates once).
std::vector<std::string> row_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> keys{"event_index"};
    for (const auto& name : fields) {
        if (is_stack_field(name)) {
            if (std::find(keys.begin(), keys.end(), STACK_FIELD) == keys.end()) keys.emplace_back(STACK_FIELD);
            continue;
        }
        std::string canonical = pml_pre::normalize_field_name(name);
        if (canonical.empty()) throw std::invalid_argument("Unknown field: '" + name + "'");
        const pml_pre::FieldMeta* meta = pml_pre::get_field_meta(canonical);
        if (meta == nullptr || meta->field_id == pml_pre::FID_EVENT_INDEX) continue;
        if (std::find(keys.begin(), keys.end(), canonical) == keys.end()) keys.push_back(std::move(canonical));
    }
    return keys;
}

// Collects the rows of a batch read, chunk by chunk, as read_events_batch
// returns them, and, when asked, names each row's stack frames while the
// read has the event's record at hand.
class LenientSink final : public QuarvexReader::BatchSink {
public:
    LenientSink(std::vector<EventOutput>& records, StackNamer* namer) : records_(records), namer_(namer) {}

    // The next chunk: its indices and their positions in the whole call,
    // its rows appended to the records.
    void chunk(const std::vector<int64_t>& indices, const std::vector<size_t>& positions) {
        indices_ = &indices;
        positions_ = &positions;
        first_ = records_.size();
        records_.resize(first_ + indices.size());
    }

    void keys(const std::vector<std::string>& names) override { names_ = names; }
    void begin_row(size_t position) override {
        row_ = &records_[first_ + position];
        row_->reserve(names_.size());
        position_ = position;
    }
    void value(size_t key, OutputValue&& v) override { row_->emplace_back(names_[key], std::move(v)); }
    // After the row's values: the read of stacktrace has just brought the
    // frames into cache.
    void end_row() override {
        if (namer_ != nullptr) namer_->name((*positions_)[position_], (*indices_)[position_]);
    }

private:
    std::vector<EventOutput>& records_;
    StackNamer* namer_;
    const std::vector<int64_t>* indices_ = nullptr;
    const std::vector<size_t>* positions_ = nullptr;
    size_t first_ = 0;
    size_t position_ = 0;
    std::vector<std::string> names_;
    EventOutput* row_ = nullptr;
};

// The frames of every event of indices, named in a walk of their own over
// the records (damaged events marked). Stops at the first index outside the
// log: the read beside it refuses such a call.
StackTexts name_stacks(const ProcessTable& processes, const ScanContext& ctx, const std::vector<int64_t>& indices,
                       int64_t count) {
    StackNamer namer(processes, ctx, indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        if (k % 1024 == 0) pml_cancel::poll(ctx.cancel);
        const int64_t index = indices[k];
        if (index < 0 || index >= count) break;
        if (event_header_fits(ctx.buf_len, ctx.offsets[index])) {
            namer.name(k, index);
        } else {
            namer.damaged(k);
        }
    }
    return namer.take();
}

// Rows from which a read with stacks names the frames on a thread of its
// own while it reads the other fields. Below this, or on one core, the read
// names them in its own pass, while it has each record at hand.
constexpr size_t NAMING_THREAD_ROWS = 4096;

// The lenient read; with stacks, the frames of every event are named too
// (damaged events marked), into *stacks.
LenientBatch read_lenient(const QuarvexReader& reader, const std::vector<int64_t>& indices,
                          const std::vector<std::string>& fields, int tz_offset_seconds, StackTexts* stacks) {
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
        if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
        const int64_t count = reader.event_count();
        LenientBatch out;
        // Naming the frames costs about as much as reading the rest of the
        // events' fields; with a core to spare it runs beside that read. The
        // future is waited for however this read ends (its destructor
        // joins), so the thread never outlives the records it reads.
        std::future<StackTexts> named;
        if (stacks != nullptr && indices.size() >= NAMING_THREAD_ROWS && std::thread::hardware_concurrency() > 1) {
            try {
                named = std::async(std::launch::async, [&reader, &indices, ctx, count] {
                    return name_stacks(reader.process_table(), ctx, indices, count);
                });
            } catch (const std::system_error&) {
                // No thread to be had: named in this pass instead.
            }
        }
        std::optional<StackNamer> namer;
        if (stacks != nullptr && !named.valid()) namer.emplace(reader.process_table(), ctx, indices.size());
        LenientSink sink(out.records, namer ? &*namer : nullptr);
        std::vector<int64_t> readable;
        std::vector<size_t> positions;
        readable.reserve(std::min(indices.size(), READ_CHUNK));
        positions.reserve(readable.capacity());
        const auto flush = [&] {
            pml_cancel::poll(ctx.cancel);
            sink.chunk(readable, positions);
            reader.visit_events_batch(readable, fields, tz_offset_seconds, sink);
            readable.clear();
            positions.clear();
        };
        for (size_t k = 0; k < indices.size(); ++k) {
            const int64_t index = indices[k];
            if (index < 0 || index >= count) {
                throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                        std::to_string(count) + ")");
            }
            // The one fault the batch read refuses the whole call for: an
            // offset whose event header does not lie inside the file.
            if (!event_header_fits(ctx.buf_len, ctx.offsets[index])) {
                out.damaged_positions.push_back(k);
                if (namer) namer->damaged(k);
                continue;
            }
            readable.push_back(index);
            positions.push_back(k);
            if (readable.size() == READ_CHUNK) flush();
        }
        if (!readable.empty()) flush();
        if (namer) *stacks = namer->take();
        if (named.valid()) *stacks = named.get();
        return out;
    });
}

// Makes the Python tuples of the events of a StackTexts: each distinct text
// made into a str once, each tuple made whole with PyTuple_New and new
// references to those strs. A tuple is one allocation where a list is two,
// and, since it holds nothing but strs, it can never be part of a cycle: it
// is taken off the cyclic collector's lists at once (as the interpreter
// itself does with such tuples when it next collects), so collections
// never walk the millions of them a large read makes.
class StackTuples {
public:
    explicit StackTuples(const StackTexts& stacks) : stacks_(stacks) {
        texts_.reserve(stacks.texts.size());
        for (const auto& t : stacks.texts) texts_.push_back(zelkor::to_py_text(t));
    }

    // A new reference to event e's tuple of frame texts (null with the
    // Python error set when it cannot be made).
    PyObject* make(size_t e) const {
        const auto frames = stacks_.frames_of(e);
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(frames.size()));
        if (tuple == nullptr) return nullptr;
        for (size_t s = 0; s < frames.size(); ++s) {
            PyObject* text = texts_[frames[s]].ptr();
            Py_INCREF(text);
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(s), text);
        }
        PyObject_GC_UnTrack(tuple);  // a no-op for the shared empty tuple
        return tuple;
    }

private:
    const StackTexts& stacks_;
    std::vector<py::str> texts_;
};

// Rows from which a read makes its rows with the cyclic collector paused.
constexpr size_t MANY_ROWS = 4096;

// Keeps the cyclic garbage collector off for its lifetime (when pause is
// true and it was on).
class PausedCollector {
public:
    explicit PausedCollector(bool pause) : was_enabled_(pause && PyGC_Disable() != 0) {}
    ~PausedCollector() {
        if (was_enabled_) PyGC_Enable();
    }
    PausedCollector(const PausedCollector&) = delete;
    PausedCollector& operator=(const PausedCollector&) = delete;

private:
    bool was_enabled_;
};

py::tuple read_events_lenient(const py::handle& core, const py::handle& py_indices, const py::handle& py_fields,
                              int tz_offset_seconds, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const std::vector<int64_t> indices = zelkor::index_list(py_indices, "indices");
    std::vector<std::string> fields = zelkor::name_list(py_fields, "select_fields");
    const std::vector<std::string> keys = row_keys(fields);  // field errors before any event is read
    const bool with_stack = std::find(keys.begin(), keys.end(), STACK_FIELD) != keys.end();
    if (with_stack) std::erase_if(fields, is_stack_field);
    const pml_cancel::Token* token = zelkor::token_of(cancel);
    StackTexts stacks;
    LenientBatch batch = zelkor::run_interruptible(
        token, [&] { return read_lenient(reader, indices, fields, tz_offset_seconds, with_stack ? &stacks : nullptr); });

    std::vector<py::str> py_keys;
    for (const auto& key : keys) py_keys.push_back(zelkor::to_py_text(key));
    // No cyclic collection while many rows are made: the containers made
    // here (rows, their lists and detail dicts) hold only each other and
    // atomic values, so a collection could free nothing, yet so many new
    // containers would set off several, each walking every row made so far.
    // The collector runs again (if it ran before) once they are made.
    const PausedCollector paused(batch.records.size() >= MANY_ROWS);
    py::list good;
    if (!with_stack) {
        good = zelkor::records_to_py(batch.records);
    } else {
        // Each row's stack goes in as the row is made, at its asked place.
        // Records are the readable events in call order, asked for in
        // order: the k-th record is that of the k-th position that is not
        // damaged.
        const StackTuples tuples(stacks);
        zelkor::ExtraValue stack;
        const size_t stack_key = static_cast<size_t>(std::find(keys.begin(), keys.end(), STACK_FIELD) - keys.begin());
        stack.key = py_keys[stack_key];
        // Before the first value of the key that follows it (a record
        // repeats a field asked for twice; the row's keys do not).
        stack.at = SIZE_MAX;
        if (stack_key + 1 < keys.size() && !batch.records.empty()) {
            const EventOutput& record = batch.records.front();
            for (size_t k = 0; k < record.size() && stack.at == SIZE_MAX; ++k)
                if (record[k].first == keys[stack_key + 1]) stack.at = k;
        }
        size_t position = 0;
        size_t next_damaged = 0;
        const std::vector<size_t>& damaged = batch.damaged_positions;
        stack.value = [&](size_t) {
            while (next_damaged < damaged.size() && damaged[next_damaged] == position) {
                ++next_damaged;
                ++position;
            }
            return tuples.make(position++);
        };
        good = zelkor::records_to_py(batch.records, &stack);
    }
    batch.records = {};
    if (batch.damaged_positions.empty()) return py::make_tuple(good, 0);

    py::list out(indices.size());
    size_t next_damaged = 0;
    size_t next_good = 0;
    for (size_t k = 0; k < indices.size(); ++k) {
        py::object row;
        if (next_damaged < batch.damaged_positions.size() && batch.damaged_positions[next_damaged] == k) {
            ++next_damaged;
            py::dict empty;
            for (const py::str& key : py_keys) empty[key] = py::none();
            empty[py_keys.front()] = py::int_(indices[k]);
            row = std::move(empty);
        } else {
            row = good[next_good++];
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), row.release().ptr());
    }
    return py::make_tuple(out, batch.damaged_positions.size());
}

std::vector<int64_t> filter_hits(const py::handle& core, const py::handle& filter_tree, int tz_offset_seconds,
                                 int num_threads, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    std::unique_ptr<RawFilterNode> tree;
    if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(zelkor::parse_filter_tree(filter_tree));
    const pml_cancel::Token* token = zelkor::token_of(cancel);
    const std::vector<int64_t> hits = zelkor::run_interruptible(token, [&] {
        // Held open across the scan so that a closed log is told apart from
        // an empty result; the facade's own hold nests inside this one.
        return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
            if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
            return reader.filter_events(tree.get(), tz_offset_seconds, num_threads);
        });
    });
    return hits;
}

py::list filter_events(const py::handle& core, const py::handle& filter_tree, int tz_offset_seconds, int num_threads,
                       const py::handle& cancel) {
    return zelkor::int_list(filter_hits(core, filter_tree, tz_offset_seconds, num_threads, cancel));
}

py::object filter_events_array(const py::handle& core, const py::handle& filter_tree, int tz_offset_seconds,
                               int num_threads, const py::handle& cancel) {
    return zelkor::index_array(filter_hits(core, filter_tree, tz_offset_seconds, num_threads, cancel));
}

// A Python exception from a native message, decoded leniently: a path or
// field name with bytes that are not UTF-8 is shown with those bytes
// escaped instead of failing the translation itself.
void set_error(PyObject* type, const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
    if (text == nullptr) return;  // the decode error is raised instead
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

py::list zelkor::stack_text_tuples(const StackTexts& st) {
    py::list out(st.size());
    const StackTuples tuples(st);
    size_t next_damaged = 0;
    for (size_t e = 0; e < st.size(); ++e) {
        PyObject* item;
        if (next_damaged < st.damaged.size() && st.damaged[next_damaged] == e) {
            ++next_damaged;
            item = py::none().release().ptr();
        } else {
            item = tuples.make(e);
            if (item == nullptr) throw py::error_already_set();
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(e), item);
    }
    return out;
}

const pml_cancel::Token* zelkor::token_of(const py::handle& obj) {
    if (obj.is_none()) return nullptr;
    if (!py::isinstance<CancelToken>(obj))
        throw py::type_error("cancel must be a CancelToken or None, not " + std::string(Py_TYPE(obj.ptr())->tp_name));
    return &obj.cast<const CancelToken&>().token;
}

void bind_control(py::module_& m) {
    py::register_exception<pml_cancel::Cancelled>(m, "Cancelled", PyExc_Exception);
    // A RuntimeError as every failure of the file is, with a type of its own
    // so that callers can tell a capture cut while it was read.
    py::register_exception<CaptureChanged>(m, "CaptureChanged", PyExc_RuntimeError);

    // Registered after pybind11's own translators, so tried before them; the
    // mapping of standard exceptions to Python types is the same.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::error_already_set&) {
            throw;
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const pml_cancel::Cancelled&) {
            throw;  // to the translator registered with the exception type
        } catch (const CaptureChanged&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::invalid_argument& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::domain_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::length_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            set_error(PyExc_IndexError, e.what());
        } catch (const std::range_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::overflow_error& e) {
            set_error(PyExc_OverflowError, e.what());
        } catch (const std::exception& e) {
            set_error(PyExc_RuntimeError, e.what());
        }
    });

    py::class_<BufferGuard>(m, "BufferGuard",
                            "Guards a read-only file mapping made in Python against the file being cut while "
                            "it is read.")
        .def(py::init<const py::buffer&>(), py::arg("mapping"))
        .def_property_readonly("changed", &BufferGuard::changed,
                               "True once a read past the file's new end was caught (it read zeros).")
        .def("close", &BufferGuard::close, "Stop guarding and let go of the mapping's buffer.");

    py::class_<CancelToken>(m, "CancelToken", "Cancels the calls that were given it, from any thread.")
        .def(py::init<>())
        .def(
            "cancel", [](CancelToken& self) { self.token.request(); },
            "Make every call running with this token stop and raise Cancelled.");

    m.def(
        "check_unchanged", [](const py::handle& core) { zelkor::reader_of(core).check_unchanged(); },
        py::arg("core"),
        "Raises CaptureChanged when the capture has lost bytes since it was opened; nothing on a closed log.");
    m.def("filter_events", &filter_events, py::arg("core"), py::arg("filter_tree"), py::arg("tz_offset_seconds"),
          py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "QuarvexReaderCore.filter_events that Ctrl-C and the token can stop; ValueError on a closed log.");
    m.def("filter_events_array", &filter_events_array, py::arg("core"), py::arg("filter_tree"),
          py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "filter_events's indices as an array.array of 4-byte unsigned items ('I').");
    m.def("read_events_lenient", &read_events_lenient, py::arg("core"), py::arg("indices"), py::arg("select_fields"),
          py::arg("tz_offset_seconds"), py::arg("cancel") = py::none(),
          "(rows, damaged): the batch read, with each event whose offset is unusable as a row of its event_index "
          "and None values, counted in damaged; stoppable like filter_events; ValueError on a closed log.");
}
