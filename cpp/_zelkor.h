// Pieces of the Python binding shared by its source files. The module is
// cpp/_zelkor.cpp (the reader class) plus one cpp/_zelkor_<group>.cpp per
// group of module-level functions, each registered by a bind_<group>(module)
// call from the module's init.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pml_arrow_c.h"
#include "pml_cancel.h"
#include "pml_filter_core.h"
#include "pml_stack.h"
#include "quarvex_reader.h"

namespace zelkor {

// A text from the log as a str; damaged bytes never make the call fail
// (unpaired surrogates keep their code point, other bad bytes read as Latin-1).
pybind11::str to_py_text(const std::string& text);

// json.loads(text) of a detail text, built natively for the flat objects of
// strings and integers the decoders write (json_loads for anything else).
pybind11::object detail_object(const std::string& text, const pybind11::object& json_loads);

// A filter tree of dicts and [field, op, value] leaves (not None).
RawFilterNode parse_filter_tree(const pybind11::handle& obj, int depth = 1);

// Event indices as a Python list of ints.
pybind11::list int_list(const std::vector<int64_t>& values);
// The same indices as an array.array('I') (every index of a log fits in 4 bytes).
pybind11::object index_array(const std::vector<int64_t>& values);

// The native reader behind a QuarvexReaderCore object; TypeError otherwise.
const QuarvexReader& reader_of(const pybind11::handle& core);

// A file path given as str, bytes or os.PathLike, as the bytes to open;
// TypeError or ValueError naming arg_name (embedded NUL, unencodable text).
std::string path_argument(const pybind11::handle& obj, const char* arg_name);

// Event indices from a Python list of ints (or objects with __index__);
// TypeError or ValueError naming arg_name for anything else.
std::vector<int64_t> index_list(const pybind11::handle& obj, const char* arg_name);

// Field names from a Python list of str (bytes taken byte for byte);
// TypeError naming arg_name for anything else.
std::vector<std::string> name_list(const pybind11::handle& obj, const char* arg_name);

// A value made by the caller for each row of records_to_py, put under key
// at position at of the row's keys (after the row's last value when at is
// past them). value(i) gives a new reference for records[i].
struct ExtraValue {
    size_t at = 0;
    pybind11::str key;
    std::function<PyObject*(size_t)> value;
};
// The rows of a batch read as dicts, as QuarvexReaderCore.read_events_batch
// returns them; with extra, each also holds extra's value.
pybind11::list records_to_py(const std::vector<EventOutput>& records, const ExtraValue* extra = nullptr);
// For each event of a StackTexts, a tuple of its frame texts (None for a
// damaged event); each distinct text is made into a Python string once.
pybind11::list stack_text_tuples(const StackTexts& stacks);

// An "arrow_array_stream" capsule that owns stream (released and freed with
// the capsule unless a consumer moved it out); on failure the stream is
// released here and the Python error raised.
pybind11::object stream_capsule(ArrowArrayStream* stream);

// The cancellation token of a Python CancelToken object (None: no token).
const pml_cancel::Token* token_of(const pybind11::handle& obj);

// The message of calls on a closed log made through the module functions.
inline constexpr const char* CLOSED_LOG_MESSAGE = "I/O operation on a closed log";

// How often the waiting thread looks for Ctrl-C and cancellation.
inline constexpr std::chrono::milliseconds WAIT_SLICE{50};

// Runs work() (which must not touch Python objects) on a worker thread with
// the interpreter lock released, and returns what it returns. Meanwhile the
// calling thread wakes every WAIT_SLICE to run Python's signal handlers: a
// handler that raises (Ctrl-C -> KeyboardInterrupt) sets the call's flag,
// the worker stops at its next poll, and that exception is raised here. A
// request on token (from another thread) reaches the worker's polls directly
// and ends the call with pml_cancel::Cancelled. Scans and reads inside work()
// see the flag through pml_cancel::current() and their ScanContext.
// on_slice() runs on the calling thread, with the lock held, at every wake
// (a progress callback, say); it returns true when it left a Python
// exception pending, which then stops the call as Ctrl-C does.
template <class F, class S>
auto run_interruptible(const pml_cancel::Token* token, F&& work, S&& on_slice) -> decltype(work()) {
    using Result = decltype(work());
    pml_cancel::Flag flag(token);
    std::optional<Result> result;
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool interrupted = false;
    {
        pybind11::gil_scoped_release unlocked;
        std::thread worker([&] {
            {
                pml_cancel::Scope scope(&flag);
                try {
                    result.emplace(work());
                } catch (...) {
                    error = std::current_exception();
                }
            }
            std::lock_guard lock(mutex);
            done = true;
            finished.notify_one();
        });
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (finished.wait_for(lock, WAIT_SLICE, [&] { return done; })) break;
            }
            if (interrupted) continue;  // the worker is stopping; wait for it
            pybind11::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0 || on_slice()) {
                // The handler's exception stays pending until the worker is
                // joined; no other Python code runs on this thread meanwhile.
                interrupted = true;
                flag.request();
            }
        }
        worker.join();
    }
    if (interrupted) throw pybind11::error_already_set();
    if (error) std::rethrow_exception(error);
    if (flag.requested()) throw pml_cancel::Cancelled();
    return std::move(*result);
}

template <class F>
auto run_interruptible(const pml_cancel::Token* token, F&& work) -> decltype(work()) {
    return run_interruptible(token, std::forward<F>(work), [] { return false; });
}

// A QuarvexReaderCore object around a native reader built another way (for
// example in recovery mode).
pybind11::object make_core(std::unique_ptr<QuarvexReader> reader);

}  // namespace zelkor

// Module-level function groups, one per cpp/_zelkor_<group>.cpp.
void bind_columns(pybind11::module_& m);
void bind_control(pybind11::module_& m);  // cancellable filter and read, CancelToken, Cancelled
void bind_analysis(pybind11::module_& m);
void bind_index(pybind11::module_& m);  // the capture index
