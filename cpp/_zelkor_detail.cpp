// The detail of a batch row as a dict, built here from the decoded text
// instead of through json.loads: the texts are flat objects of strings and
// integers, and a dedicated walk over them costs a fraction of the general
// parser. Anything outside that shape (or anything json.loads would refuse)
// goes to json.loads itself, so the result, or the error, is always exactly
// json.loads(text).
#include <pybind11/pybind11.h>

#include "_zelkor.h"

namespace py = pybind11;

namespace {

class FlatObject {
public:
    explicit FlatObject(PyObject* text)
        : text_(text), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)) {}

    // The dict, or null (no Python error set) when the text needs the
    // general parser.
    PyObject* parse() {
        py::dict out;
        skip_blank();
        if (!take('{')) return nullptr;
        skip_blank();
        if (take('}')) return finish(out);
        for (;;) {
            skip_blank();
            py::object key = string();
            if (!key) return nullptr;
            skip_blank();
            if (!take(':')) return nullptr;
            skip_blank();
            py::object value = peek() == '"' ? string() : integer();
            if (!value) return nullptr;
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
            skip_blank();
            if (take('}')) return finish(out);
            if (!take(',')) return nullptr;
        }
    }

private:
    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t n_;
    Py_ssize_t pos_ = 0;

    Py_UCS4 peek() const { return pos_ < n_ ? PyUnicode_READ(kind_, data_, pos_) : 0xFFFFFFFF; }
    bool take(Py_UCS4 c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void skip_blank() {
        while (pos_ < n_) {
            const Py_UCS4 c = PyUnicode_READ(kind_, data_, pos_);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    PyObject* finish(py::dict& out) {
        skip_blank();
        return pos_ == n_ ? out.release().ptr() : nullptr;
    }

    // A string without escapes or control characters, as a slice of the
    // text; other strings are left to the general parser.
    py::object string() {
        if (!take('"')) return {};
        const Py_ssize_t start = pos_;
        while (pos_ < n_) {
            const Py_UCS4 c = PyUnicode_READ(kind_, data_, pos_);
            if (c == '"') {
                PyObject* s = PyUnicode_Substring(text_, start, pos_++);
                if (s == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(s);
            }
            if (c == '\\' || c < 0x20) return {};
            ++pos_;
        }
        return {};
    }

    // An integer as JSON writes it: optional minus, no leading zero, no
    // fraction or exponent (those are left to the general parser).
    py::object integer() {
        const Py_ssize_t start = pos_;
        take('-');
        const Py_ssize_t digits = pos_;
        while (pos_ < n_ && PyUnicode_READ(kind_, data_, pos_) >= '0' && PyUnicode_READ(kind_, data_, pos_) <= '9')
            ++pos_;
        if (pos_ == digits) return {};
        if (PyUnicode_READ(kind_, data_, digits) == '0' && pos_ - digits > 1) return {};
        const Py_UCS4 next = peek();
        if (next == '.' || next == 'e' || next == 'E') return {};
        py::object slice = py::reinterpret_steal<py::object>(PyUnicode_Substring(text_, start, pos_));
        if (!slice) throw py::error_already_set();
        PyObject* number = PyLong_FromUnicodeObject(slice.ptr(), 10);
        if (number == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(number);
    }
};

}  // namespace

py::object zelkor::detail_object(const std::string& text, const py::object& json_loads) {
    const py::str decoded = to_py_text(text);
    if (PyObject* dict = FlatObject(decoded.ptr()).parse()) return py::reinterpret_steal<py::object>(dict);
    return json_loads(decoded);
}
