// Binding of the capture index: building it (with progress), opening it,
// and the filters and counts it answers.
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "_zelkor.h"
#include "pml_index.h"

namespace py = pybind11;

namespace {

// An opened index file. close() lets go of it; a call running meanwhile
// keeps its own reference until it returns.
class PyCaptureIndex {
public:
    // Takes over the index reference; the object can later drop it through close() without
    // touching copies that get() has already handed out.
    explicit PyCaptureIndex(std::shared_ptr<const pml_index::CaptureIndex> index) : index_(std::move(index)) {}

    // Returns a copy of the shared pointer taken under the lock, so each caller keeps the index
    // alive for its whole call even if close() runs meanwhile. std::invalid_argument surfaces in
    // Python as ValueError.
    std::shared_ptr<const pml_index::CaptureIndex> get() const {
        std::lock_guard lock(*mutex_);
        if (!index_) throw std::invalid_argument("I/O operation on a closed index");
        return index_;
    }
    void close() {
        // Declared before the lock so that it is destroyed after the lock is released: when this
        // held the last reference, the index is torn down outside the mutex.
        std::shared_ptr<const pml_index::CaptureIndex> gone;
        std::lock_guard lock(*mutex_);
        gone.swap(index_);
    }
    bool closed() const {
        std::lock_guard lock(*mutex_);
        return !index_;
    }

    // Tuple order matches the capture_size, capture_mtime_ns and content_hash arguments of
    // build_index.
    py::tuple identity() const {
        const auto& id = get()->identity();
        return py::make_tuple(id.size, id.mtime_ns, id.content_hash);
    }
    int64_t event_count() const { return get()->event_count(); }
    uint64_t file_size() const { return get()->file_size(); }
    py::dict sizes() const {
        // One reference serves all four counts: one lock, one index, and a close() midway cannot
        // make a later count throw.
        const auto ix = get();
        py::dict d;
        d["processes"] = ix->proc_count();
        d["operations"] = ix->op_count();
        d["results"] = ix->result_count();
        d["paths"] = ix->path_count();
        return d;
    }

private:
    std::shared_ptr<const pml_index::CaptureIndex> index_;
    // Held through a pointer because std::mutex cannot be moved, and open_index moves a
    // PyCaptureIndex into its Python object.
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// Checking the type first gives a TypeError that names the type actually passed, rather than
// pybind11's generic cast failure; the reference points into the Python object.
PyCaptureIndex& index_of(const py::handle& obj) {
    if (!py::isinstance<PyCaptureIndex>(obj))
        throw py::type_error("index must be a CaptureIndex, not " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    return obj.cast<PyCaptureIndex&>();
}

py::object open_index(const py::handle& path) {
    const std::string file = zelkor::path_argument(path, "path");
    std::shared_ptr<const pml_index::CaptureIndex> ix;
    {
        // Other Python threads keep running while the file is mapped and checked; no Python object
        // is touched inside this block.
        py::gil_scoped_release unlocked;  // the checks read the whole file
        ix = std::make_shared<const pml_index::CaptureIndex>(file);
    }
    // The temporary is moved into a new Python CaptureIndex.
    return py::cast(PyCaptureIndex(std::move(ix)));
}

uint64_t capture_hash(const py::handle& core) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    // No cancel token is passed; the hash is computed while the log is held open.
    return zelkor::run_interruptible(nullptr, [&] {
        return reader.with_open_log(0, [&](const ScanContext& ctx) {
            // A null buffer means the log was closed before this call.
            if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
            return pml_index::capture_content_hash(reader);
        });
    });
}

// Runs work() as run_interruptible does, calling progress(done, total)
// with the lock held at every wake; an exception it raises stops the build
// and is raised here.
template <class F>
auto run_with_progress(const pml_cancel::Token* token, const py::handle& progress, int64_t total,
                       const std::atomic<int64_t>& done_events, F&& work) -> decltype(work()) {
    return zelkor::run_interruptible(token, std::forward<F>(work), [&] {
        // With no progress callback every wake returns false, so nothing stops the build from
        // here.
        if (progress.is_none()) return false;
        // Both counts go as long long ("LL"). The read is relaxed because it only feeds a progress
        // report.
        PyObject* r = PyObject_CallFunction(progress.ptr(), "LL",
                                            static_cast<long long>(done_events.load(std::memory_order_relaxed)),
                                            static_cast<long long>(total));
        // The callback's return value is discarded. A null result means it raised; returning true
        // then stops the build with that exception.
        Py_XDECREF(r);
        return r == nullptr;
    });
}

uint64_t build_index(const py::handle& core, const py::handle& out_path, uint64_t size, int64_t mtime_ns,
                     uint64_t content_hash, int num_threads, const py::handle& progress, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const std::string file = zelkor::path_argument(out_path, "out_path");
    // Checked before any work starts, so a wrong argument fails at once instead of after the first
    // wake.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be callable (done, total) or None");
    const pml_index::CaptureIdentity identity{size, mtime_ns, content_hash};
    // The build advances this counter through the pointer passed below, while the progress
    // callback reads it.
    std::atomic<int64_t> done{0};
    const int64_t total = reader.event_count();
    return run_with_progress(zelkor::token_of(cancel), progress, total, done, [&] {
        return reader.with_open_log(0, [&](const ScanContext& ctx) {
            if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
            return pml_index::build_index(reader, file, identity, num_threads, &done);
        });
    });
}

py::object index_filter(const py::handle& core, const py::handle& index, const py::handle& filter_tree,
                        int tz_offset_seconds, int num_threads, const py::handle& cancel, bool count_only,
                        bool as_array) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const auto ix = index_of(index).get();
    std::unique_ptr<RawFilterNode> tree;
    // No tree when filter_tree is None. It is parsed here, with the GIL held, before the native
    // run starts.
    if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(zelkor::parse_filter_tree(filter_tree));
    // Written by filter_events only when count_only, because only then does it get a non-null
    // pointer.
    int64_t matched = 0;
    const auto hits = zelkor::run_interruptible(zelkor::token_of(cancel), [&] {
        return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
            if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
            return reader.unchanged_after([&] {
                return pml_index::filter_events(reader, *ix, tree.get(), tz_offset_seconds, num_threads,
                                                count_only ? &matched : nullptr);
            });
        });
    });
    // An empty result means the index alone cannot answer the filter; the caller learns this from
    // None.
    if (!hits) return py::none();
    if (count_only) return py::int_(matched);
    // With as_array the same hits come back as an array object rather than a list of ints.
    return as_array ? zelkor::index_array(*hits) : zelkor::int_list(*hits);
}

py::object index_count(const py::handle& core, const py::handle& index, const py::handle& fields,
                       const py::handle& indices, int tz_offset_seconds, int num_threads, const py::handle& cancel) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    const auto ix = index_of(index).get();
    const std::vector<std::string> names = zelkor::name_list(fields, "fields");
    // Left empty when indices is None, so the selection pointer below is null; otherwise it points
    // at this vector, which outlives the run.
    std::optional<std::vector<int64_t>> selected;
    if (!indices.is_none()) selected = zelkor::index_list(indices, "indices");
    const auto rows = zelkor::run_interruptible(zelkor::token_of(cancel), [&] {
        return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
            if (ctx.buf == nullptr) throw std::invalid_argument(zelkor::CLOSED_LOG_MESSAGE);
            return reader.unchanged_after([&] {
                return pml_index::count_events(reader, *ix, names, EventSelection{selected ? &*selected : nullptr},
                                               tz_offset_seconds, num_threads);
            });
        });
    });
    if (!rows) return py::none();
    // The fields the index counts by are texts, numbers and flags.
    py::list out;
    for (const EventOutput& row : *rows) {
        py::dict d;
        // Each value becomes str, int or bool; any other alternative of the variant becomes None.
        for (const auto& [key, value] : row) {
            py::object v;
            if (const auto* text = std::get_if<std::string>(&value)) v = zelkor::to_py_text(*text);
            else if (const auto* number = std::get_if<int64_t>(&value)) v = py::int_(*number);
            else if (const auto* flag = std::get_if<bool>(&value)) v = py::bool_(*flag);
            else v = py::none();
            d[zelkor::to_py_text(key)] = v;
        }
        out.append(d);
    }
    return out;
}

py::object index_arrow_stream(const py::handle& core, const py::handle& index, int64_t chunk_size) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    // The unique_ptr frees the stream if export throws; release() hands ownership to the capsule
    // only after a successful export.
    auto stream = std::make_unique<ArrowArrayStream>();
    pml_index::export_arrow_stream(reader, index_of(index).get(), chunk_size, stream.get());
    return zelkor::stream_capsule(stream.release());
}

}  // namespace

void bind_index(py::module_& m) {
    // Python code catching ValueError also catches IndexDamaged.
    py::register_exception<pml_index::DamagedIndex>(m, "IndexDamaged", PyExc_ValueError);

    // No constructor is bound, so Python code cannot create a CaptureIndex directly; open_index is
    // the only way to get one.
    py::class_<PyCaptureIndex>(m, "CaptureIndex")
        .def("close", &PyCaptureIndex::close)
        .def_property_readonly("closed", &PyCaptureIndex::closed)
        .def_property_readonly("identity", &PyCaptureIndex::identity, "(capture size, mtime_ns, content hash)")
        .def_property_readonly("event_count", &PyCaptureIndex::event_count)
        .def_property_readonly("file_size", &PyCaptureIndex::file_size)
        .def_property_readonly("sizes", &PyCaptureIndex::sizes, "Entries of each dictionary.");
    m.def("open_index", &open_index, py::arg("path"),
          "Map and check an index file: a CaptureIndex, or IndexDamaged (a ValueError) when it is not exactly "
          "what the builder wrote.");
    m.def("capture_hash", &capture_hash, py::arg("core"),
          "The hash of a capture's header, event offsets and process table that an index records.");
    // num_threads, progress and cancel are optional; the identity values are stored exactly as
    // given.
    m.def("build_index", &build_index, py::arg("core"), py::arg("out_path"), py::arg("capture_size"),
          py::arg("capture_mtime_ns"), py::arg("content_hash"), py::arg("num_threads") = 0,
          py::arg("progress") = py::none(), py::arg("cancel") = py::none(),
          "Build the index of the capture into out_path (atomically replaced); its size in bytes. progress(done, "
          "total) is called from time to time.");
    m.def("index_filter", &index_filter, py::arg("core"), py::arg("index"), py::arg("filter_tree"),
          py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          py::arg("count_only") = false, py::arg("as_array") = false,
          "filter_events answered from the index (with count_only, how many events match; with as_array, an "
          "array.array('I')); None when a leaf needs the scan.");
    m.def("index_count", &index_count, py::arg("core"), py::arg("index"), py::arg("fields"), py::arg("indices"),
          py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::arg("cancel") = py::none(),
          "count_events answered from the index; None when a field needs the scan.");
    // chunk_size defaults to 65536, and the index reference taken by get() is handed to the
    // exporter.
    m.def("index_arrow_stream", &index_arrow_stream, py::arg("core"), py::arg("index"), py::arg("chunk_size") = 65536,
          "The index's columns as an 'arrow_array_stream' capsule (see pml_index.h for the columns).");
}
