// Binding of the columnar read: read_columns() returns a ColumnStream, which
// hands its columns to any Arrow consumer through the PyCapsule stream
// protocol (__arrow_c_stream__) and renders export text a chunk at a time.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "_zelkor.h"
#include "pml_columns.h"

namespace py = pybind11;
using pml_cols::ColumnBatch;
using pml_cols::ColumnReader;

namespace {

// Runs f without the interpreter lock when the calling thread holds it: an
// Arrow consumer may call us from its own threads, lock or not.
template <class F>
auto without_gil(F&& f) {
    if (!PyGILState_Check()) return f();
    py::gil_scoped_release release;
    return f();
}

// ---------------------------------------------------------------------------
// The ArrowArrayStream: each one reads the selection from its start. It keeps
// the Python reader object alive, so the log cannot be freed under it (a
// closed log makes the next batch fail cleanly instead).
// ---------------------------------------------------------------------------

struct StreamState {
    std::shared_ptr<const ColumnReader> reader;
    PyObject* core = nullptr;  // strong reference
    std::shared_ptr<std::atomic<int64_t>> damaged;
    int64_t chunk_size = 0;
    int64_t position = 0;
    std::deque<ColumnBatch> pending;
    std::string error;
};

StreamState* state_of(ArrowArrayStream* stream) { return static_cast<StreamState*>(stream->private_data); }

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamState* st = state_of(stream);
    try {
        pml_cols::export_schema(st->reader->specs(), out);
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState* st = state_of(stream);
    try {
        if (st->pending.empty() && st->position < st->reader->size()) {
            const int64_t begin = st->position;
            const int64_t end = begin + st->chunk_size;
            std::vector<ColumnBatch> batches = without_gil([&] { return st->reader->read_batches(begin, end); });
            st->position = std::min(end, st->reader->size());
            for (ColumnBatch& b : batches) {
                st->damaged->fetch_add(b.damaged);
                if (b.length > 0) st->pending.push_back(std::move(b));
            }
        }
        if (st->pending.empty()) {
            out->release = nullptr;  // end of stream
            return 0;
        }
        pml_cols::export_batch(std::move(st->pending.front()), st->reader->specs(), out);
        st->pending.pop_front();
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return EIO;
    }
}

const char* stream_last_error(ArrowArrayStream* stream) {
    StreamState* st = state_of(stream);
    return st->error.empty() ? nullptr : st->error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) return;
    StreamState* st = state_of(stream);
    if (st->core != nullptr && Py_IsInitialized()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        Py_DECREF(st->core);
        PyGILState_Release(gil);
    }
    delete st;
    stream->release = nullptr;
}

void capsule_destructor(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

pml_cols::TextFormat text_format(const std::string& name) {
    if (name == "csv") return pml_cols::TextFormat::Csv;
    if (name == "jsonl") return pml_cols::TextFormat::Jsonl;
    if (name == "procmon-csv") return pml_cols::TextFormat::ProcmonCsv;
    throw py::value_error("format must be 'csv', 'jsonl' or 'procmon-csv', not '" + name + "'");
}

class PyColumnStream {
public:
    PyColumnStream(py::object core, std::shared_ptr<const ColumnReader> reader, int64_t chunk_size)
        : core_(std::move(core)),
          reader_(std::move(reader)),
          damaged_(std::make_shared<std::atomic<int64_t>>(0)),
          chunk_size_(chunk_size) {}

    py::object arrow_c_stream(const py::object& /*requested_schema*/) const {
        // A requested schema is a wish the protocol lets a producer decline;
        // the consumer casts if it must.
        auto* st = new StreamState{reader_, core_.ptr(), damaged_, chunk_size_, 0, {}, {}};
        Py_INCREF(st->core);
        auto* stream = new ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release, st};
        PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", capsule_destructor);
        if (capsule == nullptr) {
            stream->release(stream);
            delete stream;
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(capsule);
    }

    py::bytes read_text(const std::string& format, int64_t begin, int64_t end) const {
        const pml_cols::TextFormat fmt = text_format(format);
        if (begin < 0 || end < begin) throw py::value_error("read_text needs 0 <= begin <= end");
        int64_t damaged = 0;
        std::string text;
        try {
            py::gil_scoped_release release;
            text = reader_->read_text(fmt, begin, end, damaged);
        } catch (const std::runtime_error& e) {
            if (dynamic_cast<const ColumnReader::Cancelled*>(&e) == nullptr &&
                std::string(e.what()) == "I/O operation on a closed log")
                throw py::value_error(e.what());
            throw;
        }
        damaged_->fetch_add(damaged);
        return py::bytes(text);
    }

    py::bytes text_header(const std::string& format) const { return py::bytes(reader_->text_header(text_format(format))); }

    int64_t size() const { return reader_->size(); }
    int64_t damaged() const { return damaged_->load(); }
    int64_t chunk_size() const { return chunk_size_; }
    std::vector<std::string> columns() const {
        std::vector<std::string> names;
        for (const auto& spec : reader_->specs()) names.push_back(spec.name);
        return names;
    }

private:
    py::object core_;
    std::shared_ptr<const ColumnReader> reader_;
    std::shared_ptr<std::atomic<int64_t>> damaged_;
    int64_t chunk_size_;
};

PyColumnStream read_columns(const py::object& core, const std::vector<std::string>& fields, const py::object& indices,
                            int tz_offset_seconds, int64_t chunk_size, int num_threads) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    if (chunk_size <= 0) throw py::value_error("chunk_size must be positive, not " + std::to_string(chunk_size));
    if (num_threads < 0) throw py::value_error("num_threads must be 0 (all cores) or positive");
    std::vector<pml_cols::ColumnSpec> specs = pml_cols::column_specs(fields);
    pml_cols::Selection selection;
    if (indices.is_none()) {
        selection.count = reader.event_count();
    } else {
        if (py::isinstance<py::str>(indices) || py::isinstance<py::bytes>(indices))
            throw py::type_error("indices must be a sequence of event indices, not a string");
        selection.indices = std::make_shared<const std::vector<int64_t>>(indices.cast<std::vector<int64_t>>());
    }
    auto column_reader =
        std::make_shared<const ColumnReader>(reader, std::move(specs), std::move(selection), tz_offset_seconds,
                                             num_threads);
    return PyColumnStream(core, std::move(column_reader), chunk_size);
}

}  // namespace

void bind_columns(py::module_& m) {
    py::class_<PyColumnStream>(m, "ColumnStream",
                               "Typed columns of a selection of events; an Arrow stream source "
                               "(__arrow_c_stream__) that reads from the start on every call.")
        .def("__arrow_c_stream__", &PyColumnStream::arrow_c_stream, py::arg("requested_schema") = py::none())
        .def("read_text", &PyColumnStream::read_text, py::arg("format"), py::arg("begin"), py::arg("end"))
        .def("text_header", &PyColumnStream::text_header, py::arg("format"))
        .def("__len__", &PyColumnStream::size)
        .def_property_readonly("damaged", &PyColumnStream::damaged)
        .def_property_readonly("chunk_size", &PyColumnStream::chunk_size)
        .def_property_readonly("columns", &PyColumnStream::columns);
    m.def("read_columns", &read_columns, py::arg("core"), py::arg("fields"), py::arg("indices"),
          py::arg("tz_offset_seconds"), py::arg("chunk_size") = 65536, py::arg("num_threads") = 0,
          "The chosen fields of the events at indices (None: every event) as a ColumnStream.");
}
