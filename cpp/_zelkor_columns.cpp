// Binding of the columnar read: read_columns() returns a ColumnStream, which
// hands its columns to any Arrow consumer through the PyCapsule stream
// protocol (__arrow_c_stream__) and renders export text a chunk at a time.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "_zelkor.h"
#include "pml_cancel.h"
#include "pml_columns.h"

namespace py = pybind11;
using pml_cols::ColumnBatch;
using pml_cols::ColumnReader;

namespace {

// Runs f without the interpreter lock when the calling thread holds it: an
// Arrow consumer may call us from its own threads, lock or not.
template <class F>
auto without_gil(F&& f) {
    if (!Py_IsInitialized() || !PyGILState_Check()) return f();
    py::gil_scoped_release release;
    return f();
}

// What a stream and the Python object that made it share.
struct StreamShared {
    std::atomic<int64_t> damaged{0};
    std::atomic<bool> cancelled{false};
};

// ---------------------------------------------------------------------------
// The ArrowArrayStream: each one reads the selection from its start. It keeps
// the Python reader object (and the log's cancellation token) alive, so the
// log cannot be freed under it; a closed log makes the next batch fail
// cleanly instead. While the consumer works on one chunk, the next one is
// read in the background, so a consumer that writes (Parquet) and the
// columnar read overlap.
// ---------------------------------------------------------------------------

struct StreamState {
    std::shared_ptr<const ColumnReader> reader;
    PyObject* core = nullptr;   // strong reference
    PyObject* token = nullptr;  // strong reference, or null
    const pml_cancel::Token* cancel_token = nullptr;
    uint64_t start_generation = 0;  // a cancel() after this stops the stream
    std::shared_ptr<StreamShared> shared;
    int64_t chunk_size = 0;
    int64_t position = 0;  // first row not yet read or being read
    std::deque<ColumnBatch> pending;
    std::future<std::vector<ColumnBatch>> ahead;
    std::shared_ptr<pml_cancel::Flag> ahead_flag;
    std::string error;

    std::vector<ColumnBatch> read_now(int64_t begin, int64_t end) const {
        pml_cancel::Flag flag(cancel_token);
        pml_cancel::Scope scope(&flag);
        return reader->read_batches(begin, end);
    }

    void start_ahead() {
        if (position >= reader->size()) return;
        const int64_t begin = position;
        const int64_t end = std::min(begin + chunk_size, reader->size());
        position = end;
        ahead_flag = std::make_shared<pml_cancel::Flag>(cancel_token);
        ahead = std::async(std::launch::async, [r = reader, flag = ahead_flag, begin, end] {
            pml_cancel::Scope scope(flag.get());
            return r->read_batches(begin, end);
        });
    }

    std::vector<ColumnBatch> next_chunk() {
        // Each chunk's read sees the requests made while it runs; one made
        // between two chunks is seen here.
        if (cancel_token != nullptr && cancel_token->generation() != start_generation) throw pml_cancel::Cancelled();
        if (ahead.valid()) return without_gil([&] { return ahead.get(); });
        if (position >= reader->size()) return {};
        const int64_t begin = position;
        position = std::min(begin + chunk_size, reader->size());
        return without_gil([&] { return read_now(begin, position); });
    }

    // Stops and waits for the background read, if any.
    void stop_ahead() {
        if (!ahead.valid()) return;
        ahead_flag->request();
        without_gil([&] {
            ahead.wait();
            return 0;
        });
        try {
            ahead.get();
        } catch (...) {  // cancelled or failed: nobody wants it any more
        }
    }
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
        while (st->pending.empty()) {
            const bool more = st->ahead.valid() || st->position < st->reader->size();
            if (!more) break;
            std::vector<ColumnBatch> batches = st->next_chunk();
            st->start_ahead();
            for (ColumnBatch& b : batches) {
                st->shared->damaged.fetch_add(b.damaged);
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
    } catch (const pml_cancel::Cancelled& e) {
        st->shared->cancelled = true;
        st->error = e.what();
        return ECANCELED;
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
    st->stop_ahead();  // before the reader it reads may go
    if (Py_IsInitialized()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        Py_XDECREF(st->core);
        Py_XDECREF(st->token);
        PyGILState_Release(gil);
    }
    delete st;
    stream->release = nullptr;
}

pml_cols::TextFormat text_format(const std::string& name) {
    if (name == "csv") return pml_cols::TextFormat::Csv;
    if (name == "jsonl") return pml_cols::TextFormat::Jsonl;
    if (name == "procmon-csv") return pml_cols::TextFormat::ProcmonCsv;
    throw py::value_error("format must be 'csv', 'jsonl' or 'procmon-csv', not '" + name + "'");
}

// Rendered text buffers, kept between chunks so that their memory is reused
// rather than taken from (and faulted in by) the system again each time.
class PartPool {
public:
    std::vector<pml_cols::TextPart> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::vector<pml_cols::TextPart> parts = std::move(free_.back());
        free_.pop_back();
        return parts;
    }
    void give(std::vector<pml_cols::TextPart>&& parts) {
        std::lock_guard lock(mutex_);
        // A writer holds one chunk while the next one renders: two sets are
        // all that is ever reused.
        if (free_.size() < 2) free_.push_back(std::move(parts));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<pml_cols::TextPart>> free_;
};

// One rendered chunk of export text, in the workers' parts: written to a
// file descriptor without being joined into one copy first, or taken as
// bytes. Its buffers go back to the stream's pool when it is dropped.
class TextChunk {
public:
    TextChunk(std::vector<pml_cols::TextPart>&& parts, std::shared_ptr<PartPool> pool, int64_t end)
        : parts_(std::move(parts)), pool_(std::move(pool)), end_(end) {}
    TextChunk(const TextChunk&) = delete;
    TextChunk& operator=(const TextChunk&) = delete;
    ~TextChunk() { pool_->give(std::move(parts_)); }

    int64_t size() const {
        size_t total = 0;
        for (const pml_cols::TextPart& part : parts_) total += part.size();
        return static_cast<int64_t>(total);
    }

    // All of it, through partial writes and interrupted calls, without the
    // interpreter lock; OSError (its errno subclass) on failure.
    void write_to(int fd) const {
        std::vector<iovec> pending;
        for (const pml_cols::TextPart& part : parts_)
            if (!part.empty()) pending.push_back({const_cast<char*>(part.data()), part.size()});
        int err = 0;
        {
            py::gil_scoped_release release;
            size_t first = 0;
            while (first < pending.size()) {
                const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
                const ssize_t n = ::writev(fd, pending.data() + first, count);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                auto left = static_cast<size_t>(n);
                while (first < pending.size() && left >= pending[first].iov_len) left -= pending[first++].iov_len;
                if (left > 0) {
                    pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + left;
                    pending[first].iov_len -= left;
                }
            }
        }
        if (err != 0) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
    }

    py::bytes to_bytes() const { return join({this}); }

    // The text of several chunks, in order, as one bytes object: one copy.
    static py::bytes join(const std::vector<const TextChunk*>& chunks) {
        int64_t total = 0;
        for (const TextChunk* chunk : chunks) total += chunk->size();
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
        if (bytes == nullptr) throw py::error_already_set();
        char* dst = PyBytes_AS_STRING(bytes);
        for (const TextChunk* chunk : chunks) {
            for (const pml_cols::TextPart& part : chunk->parts_) {
                if (part.empty()) continue;  // an empty part may have no buffer at all
                std::memcpy(dst, part.data(), part.size());
                dst += part.size();
            }
        }
        return py::reinterpret_steal<py::bytes>(bytes);
    }

    // The row after the last one rendered.
    int64_t end() const { return end_; }

private:
    std::vector<pml_cols::TextPart> parts_;
    std::shared_ptr<PartPool> pool_;
    int64_t end_;
};

class PyColumnStream {
public:
    PyColumnStream(py::object core, py::object token, std::shared_ptr<const ColumnReader> reader, int64_t chunk_size)
        : core_(std::move(core)),
          token_(std::move(token)),
          reader_(std::move(reader)),
          shared_(std::make_shared<StreamShared>()),
          chunk_size_(chunk_size) {
        const pml_cancel::Token* t = zelkor::token_of(token_);
        start_generation_ = t ? t->generation() : 0;
    }

    py::object arrow_c_stream(const py::object& /*requested_schema*/) const {
        // A requested schema is a wish the protocol lets a producer decline;
        // the consumer casts if it must.
        auto* st = new StreamState{};
        st->reader = reader_;
        st->core = core_.ptr();
        Py_INCREF(st->core);
        if (!token_.is_none()) {
            st->token = token_.ptr();
            Py_INCREF(st->token);
            st->cancel_token = zelkor::token_of(token_);
            st->start_generation = start_generation_;
        }
        st->shared = shared_;
        st->chunk_size = chunk_size_;
        return zelkor::stream_capsule(
            new ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release, st});
    }

    // A chunk of export text as one bytes object. Ctrl-C and the log's
    // cancel() stop it like a filter scan.
    py::bytes read_text(const std::string& format, int64_t begin, int64_t end) {
        // Rows whose text outgrows a chunk's parts come in more rounds.
        const int64_t stop = std::min(end, size());
        std::vector<std::unique_ptr<TextChunk>> chunks;
        std::vector<const TextChunk*> order;
        do {
            chunks.push_back(render_text(format, chunks.empty() ? begin : chunks.back()->end(), end));
            order.push_back(chunks.back().get());
        } while (chunks.back()->end() < stop);
        return TextChunk::join(order);
    }

    // A chunk of export text as a TextChunk: no copy into one bytes object,
    // and buffers reused from chunk to chunk. Calls may overlap with the
    // writing of earlier chunks.
    std::unique_ptr<TextChunk> render_text(const std::string& format, int64_t begin, int64_t end) {
        const pml_cols::TextFormat fmt = text_format(format);
        if (begin < 0 || end < begin) throw py::value_error("begin and end need 0 <= begin <= end");
        const pml_cancel::Token* token = zelkor::token_of(token_);
        if (token != nullptr && token->generation() != start_generation_) throw pml_cancel::Cancelled();
        std::vector<pml_cols::TextPart> parts = pool_->take();
        int64_t rendered = begin;
        const int64_t damaged = zelkor::run_interruptible(token, [&] {
            int64_t count = 0;
            rendered = reader_->read_text(fmt, begin, end, parts, count);
            return count;
        });
        shared_->damaged.fetch_add(damaged);
        return std::make_unique<TextChunk>(std::move(parts), pool_, rendered);
    }

    py::bytes text_header(const std::string& format) const { return py::bytes(reader_->text_header(text_format(format))); }

    int64_t size() const { return reader_->size(); }
    int64_t damaged() const { return shared_->damaged.load(); }
    bool cancelled() const { return shared_->cancelled.load(); }
    int64_t chunk_size() const { return chunk_size_; }
    std::vector<std::string> columns() const {
        std::vector<std::string> names;
        for (const auto& spec : reader_->specs()) names.push_back(spec.name);
        return names;
    }

private:
    py::object core_;
    py::object token_;
    std::shared_ptr<const ColumnReader> reader_;
    std::shared_ptr<StreamShared> shared_;
    int64_t chunk_size_;
    uint64_t start_generation_ = 0;
    std::shared_ptr<PartPool> pool_ = std::make_shared<PartPool>();
};

std::unique_ptr<PyColumnStream> read_columns(const py::object& core, const py::handle& fields,
                                             const py::object& indices, int tz_offset_seconds, int64_t chunk_size,
                                             int num_threads, const py::object& cancel, int64_t max_part_bytes,
                                             bool hour24, const std::string& decimal_separator) {
    const QuarvexReader& reader = zelkor::reader_of(core);
    if (chunk_size <= 0) throw py::value_error("chunk_size must be positive, not " + std::to_string(chunk_size));
    if (num_threads < 0) throw py::value_error("num_threads must be 0 (all cores) or positive");
    zelkor::token_of(cancel);  // type check
    std::vector<pml_cols::ColumnSpec> specs = pml_cols::column_specs(zelkor::name_list(fields, "fields"));
    if (!reader.with_open_log(0, [](const ScanContext& ctx) { return ctx.buf != nullptr; }))
        throw py::value_error(zelkor::CLOSED_LOG_MESSAGE);
    pml_cols::Selection selection;
    if (indices.is_none()) {
        selection.count = reader.event_count();
    } else {
        selection.indices = std::make_shared<const std::vector<int64_t>>(zelkor::index_list(indices, "indices"));
    }
    if (max_part_bytes <= 0) throw py::value_error("max_part_bytes must be positive, not " + std::to_string(max_part_bytes));
    if (decimal_separator != "." && decimal_separator != ",")
        throw py::value_error("decimal_separator must be '.' or ',', not '" + decimal_separator + "'");
    auto column_reader =
        std::make_shared<ColumnReader>(reader, std::move(specs), std::move(selection), tz_offset_seconds,
                                       num_threads);
    column_reader->set_max_part_bytes(static_cast<size_t>(max_part_bytes));
    column_reader->set_clock_style({hour24, decimal_separator.front()});
    return std::make_unique<PyColumnStream>(core, cancel, std::move(column_reader), chunk_size);
}

}  // namespace

py::object zelkor::stream_capsule(ArrowArrayStream* stream) {
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", [](PyObject* c) {
        auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(c, "arrow_array_stream"));
        if (s == nullptr) {
            PyErr_Clear();
            return;
        }
        if (s->release != nullptr) s->release(s);
        delete s;
    });
    if (capsule == nullptr) {
        stream->release(stream);
        delete stream;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

void bind_columns(py::module_& m) {
    py::class_<PyColumnStream> stream(m, "ColumnStream",
                               "Typed columns of a selection of events; an Arrow stream source "
                               "(__arrow_c_stream__) that reads from the start on every call.");
    stream.def("__arrow_c_stream__", &PyColumnStream::arrow_c_stream, py::arg("requested_schema") = py::none())
        .def("read_text", &PyColumnStream::read_text, py::arg("format"), py::arg("begin"), py::arg("end"))
        .def("render_text", &PyColumnStream::render_text, py::arg("format"), py::arg("begin"), py::arg("end"))
        .def("text_header", &PyColumnStream::text_header, py::arg("format"))
        .def("__len__", &PyColumnStream::size)
        .def_property_readonly("damaged", &PyColumnStream::damaged)
        .def_property_readonly("cancelled", &PyColumnStream::cancelled)
        .def_property_readonly("chunk_size", &PyColumnStream::chunk_size)
        .def_property_readonly("columns", &PyColumnStream::columns);
    // What render_text returns; it belongs to the stream, not to the module.
    py::class_<TextChunk>(stream, "TextChunk", "One rendered chunk of export text.")
        .def("write_to", &TextChunk::write_to, py::arg("fd"),
             "Write all of it to the file descriptor fd (OSError on failure).")
        .def("__bytes__", &TextChunk::to_bytes)
        .def("__len__", &TextChunk::size)
        .def_property_readonly("end", &TextChunk::end, "The row after the last one rendered; a chunk "
                               "whose rows' text is very large ends before the end asked for.");
    m.def("read_columns", &read_columns, py::arg("core"), py::arg("fields"), py::arg("indices"),
          py::arg("tz_offset_seconds"), py::arg("chunk_size") = 65536, py::arg("num_threads") = 0,
          py::arg("cancel") = py::none(),
          py::arg("max_part_bytes") = static_cast<int64_t>(ColumnReader::DEFAULT_MAX_PART_BYTES),
          py::arg("hour24") = false, py::arg("decimal_separator") = ".",
          "The chosen fields of the events at indices (None: every event) as a ColumnStream; ValueError on a "
          "closed log. hour24 and decimal_separator ('.' or ',') say how clock times are written: the "
          "time_of_day column, and the date and time and the duration in the procmon-csv text.");
}
