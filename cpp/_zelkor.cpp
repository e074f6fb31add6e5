// Python binding: converts arguments and results, nothing else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "quarvex_reader.h"

namespace py = pybind11;

namespace {

// Texts from a log are UTF-8 except in two damaged cases: an unpaired
// UTF-16 surrogate kept in its three-byte form, and one-byte strings with
// bytes above 0x7F. Neither may make a whole read fail, so such a text is
// decoded leniently: surrogates arrive as that same code point (as with
// "surrogatepass"), and any other undecodable byte as the Latin-1 character
// of the same value. Valid UTF-8 takes the strict fast path unchanged.
size_t lenient_sequence(const unsigned char* s, size_t n, size_t i, Py_UCS4& cp) {
    const unsigned char b = s[i];
    auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
        cp = static_cast<Py_UCS4>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
        cp = static_cast<Py_UCS4>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
        if (cp >= 0x800) return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = static_cast<Py_UCS4>(((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) |
                                  ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F));
        if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
    }
    cp = b;  // not a sequence: the byte itself, read as Latin-1
    return 1;
}

py::str to_py_text(const std::string& text) {
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (obj == nullptr) {
        PyErr_Clear();
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        std::vector<Py_UCS4> cps;
        cps.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            Py_UCS4 cp = 0;
            i += lenient_sequence(s, text.size(), i, cp);
            cps.push_back(cp);
        }
        obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
        if (obj == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(obj);
}

class PyQuarvexReader {
public:
    explicit PyQuarvexReader(const std::string& file_path)
        : reader_(std::make_unique<QuarvexReader>(file_path)) {}
    PyQuarvexReader(const PyQuarvexReader&) = delete;
    PyQuarvexReader& operator=(const PyQuarvexReader&) = delete;

    void close() { reader_->close(); }

    uint32_t event_count() const { return reader_->event_count(); }

    py::dict system_details() const {
        py::dict out;
        for (const auto& [key, value] : reader_->system_details()) out[to_py_text(key)] = to_py_text(value);
        return out;
    }

private:
    std::unique_ptr<QuarvexReader> reader_;
};

}  // namespace

PYBIND11_MODULE(_zelkor, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "Native reader for Process Monitor PML logs.\n"
        "Provides PML file reading, filtering and formatted event output.";

    py::class_<PyQuarvexReader, std::unique_ptr<PyQuarvexReader>>(m, "QuarvexReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyQuarvexReader::close)
        .def("system_details", &PyQuarvexReader::system_details)
        .def_property_readonly("event_count", &PyQuarvexReader::event_count);
}
