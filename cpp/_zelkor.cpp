// Python binding: converts arguments and results, nothing else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>
#include <unordered_set>
#include <unordered_map>

#include "_zelkor.h"
#include "pml_format.h"
#include "quarvex_reader.h"

namespace py = pybind11;

namespace zelkor {

// Texts from a log are UTF-8 except in two damaged cases: an unpaired
// UTF-16 surrogate kept in its three-byte form, and one-byte strings with
// bytes above 0x7F. Neither may make a whole read fail, so such a text is
// decoded leniently: surrogates arrive as that same code point (as with
// "surrogatepass"), and any other undecodable byte as the Latin-1 character
// of the same value. Valid UTF-8 takes the strict fast path unchanged.
size_t lenient_sequence(const unsigned char* s, size_t n, size_t i, Py_UCS4& cp) {
    // Reads one sequence starting at s[i], with i < n, and returns how many bytes it took, with
    // the code point in cp. For example, the unpaired surrogate ED A0 80 takes the three-byte
    // branch: (0xD << 12) | (0x20 << 6) | 0 = 0xD800, which is at least 0x800, so the result is 3.
    const unsigned char b = s[i];
    // The index is checked before the byte is read, so a sequence cut short at the end of the text
    // never reads past n. Such a sequence falls through to the one-byte case.
    auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 would only give overlong forms, so they are left out. For example, C3
    // A9 gives (3 << 6) | 0x29 = 0xE9 and a length of 2.
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
        cp = static_cast<Py_UCS4>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
        cp = static_cast<Py_UCS4>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
        // The value must be at least 0x800, so overlong three-byte forms are refused. The range
        // D800–DFFF is not excluded, and that is how a lone surrogate comes out as its own code
        // point.
        if (cp >= 0x800) return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = static_cast<Py_UCS4>(((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) |
                                  ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F));
        // The result must lie between 0x10000 and 0x10FFFF. F4 90 80 80 would give 0x110000, so it
        // fails here and falls back to a single byte.
        if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
    }
    // Only one byte is consumed, so the next byte is tried as a new start. For example, E9 41
    // yields U+00E9 and then 'A'.
    cp = b;  // not a sequence: the byte itself, read as Latin-1
    return 1;
}

py::str to_py_text(const std::string& text) {
    // A strict decode is tried first, and the lenient loop runs only when it fails.
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (obj == nullptr) {
        // The UnicodeDecodeError from the strict attempt is cleared. A pending error must not stay
        // set across the Python API calls that follow.
        PyErr_Clear();
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        std::vector<Py_UCS4> cps;
        // Each step consumes at least one byte, so there are never more code points than bytes.
        cps.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            Py_UCS4 cp = 0;
            i += lenient_sequence(s, text.size(), i, cp);
            cps.push_back(cp);
        }
        // The 4-byte kind holds any value the loop can produce, surrogates included.
        obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
        if (obj == nullptr) throw py::error_already_set();
    }
    // The object is a new reference from either decoder, so its ownership passes to the py::str
    // without an extra count.
    return py::reinterpret_steal<py::str>(obj);
}

// ---------------------------------------------------------------------------
// Filter trees: the grammar's shape and the Python type of each value; the
// compiler checks fields, operators and values.
// ---------------------------------------------------------------------------

[[noreturn]] void refuse_tree(const std::string& message) { throw py::value_error(message); }
// This raises TypeError for a value of the wrong Python type, while refuse_tree raises ValueError
// for a wrong shape. Both are noreturn, so callers need no return after them.
[[noreturn]] void refuse_type(const std::string& message) { throw py::type_error(message); }

// The field, operator or text value of a leaf: a str (as UTF-8), or bytes
// taken byte for byte.
std::string leaf_text(const py::handle& item, const char* what) {
    if (PyUnicode_Check(item.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            refuse_tree(std::string("Filter leaf ") + what + " is not valid text: " + py::repr(item).cast<std::string>());
        }
        // The size is passed explicitly, so embedded NUL characters are kept.
        return std::string(text, static_cast<size_t>(size));
    }
    // Bytes and bytearray values are copied as they are, with no UTF-8 check.
    if (PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr())) return item.cast<std::string>();
    refuse_type(std::string("Filter leaf ") + what + " must be a str, not " + Py_TYPE(item.ptr())->tp_name + ": " +
                py::repr(item).cast<std::string>());
}

// The three items of a leaf, the value recorded by its Python type (a bool
// before an int, since a bool is an int).
RawFilterNode parse_filter_leaf(const py::handle& obj) {
    // py::len and integer subscripts work alike on a list and a tuple.
    const size_t n = py::len(obj);
    if (n != 3) refuse_tree("Leaf rule must be [field, op, value] (3 elements), got " + std::to_string(n));
    RawFilterNode leaf;
    leaf.type = RawFilterNode::LEAF;
    leaf.field_name = leaf_text(obj[py::int_(0)], "field");
    leaf.op = leaf_text(obj[py::int_(1)], "operator");
    const py::object value = obj[py::int_(2)];
    // Bool is tested first, because PyLong_Check also accepts True and False. Otherwise True would
    // become the number 1.
    if (PyBool_Check(value.ptr())) {
        leaf.value_is_bool = true;
        leaf.value_bool = value.ptr() == Py_True;
        leaf.value_str = leaf.value_bool ? "True" : "False";
    } else if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        // -1 is a valid result, so only PyErr_Occurred tells a real -1 apart from a failed
        // conversion.
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int such as 2**63 sets overflow rather than an error, so it is refused here.
        if (overflow != 0) refuse_tree("Filter leaf value is outside the 64-bit integer range: " + py::repr(value).cast<std::string>());
        leaf.value_is_num = true;
        // Above 2**53 the double is not exact, but value_str keeps the exact digits. For 2**53 +
        // 1, value_num is 9007199254740992 while value_str is "9007199254740993".
        leaf.value_num = static_cast<double>(v);
        leaf.value_str = std::to_string(v);
    } else if (PyFloat_Check(value.ptr())) {
        leaf.value_is_num = true;
        leaf.value_num = value.cast<double>();
        // With six decimals, 0.5 becomes "0.500000" and 1e-7 becomes "0.000000".
        leaf.value_str = std::to_string(leaf.value_num);  // "%f"
    } else if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        leaf.value_str = leaf_text(value, "value");
    } else {
        // Anything else, such as None, a list or a datetime, is refused with TypeError.
        refuse_type("Filter leaf value must be a str, int, float or bool (times as text, e.g. "
                    "'2024-03-01T14:05:09'), not " + std::string(Py_TYPE(value.ptr())->tp_name) + ": " +
                    py::repr(value).cast<std::string>());
    }
    return leaf;
}

// Each group level adds one to depth, so MAX_FILTER_DEPTH bounds the recursion on the C++ stack.
RawFilterNode parse_filter_tree(const py::handle& obj, int depth) {
    if (depth > MAX_FILTER_DEPTH) {
        refuse_tree("Filter tree is nested deeper than " + std::to_string(MAX_FILTER_DEPTH) + " levels");
    }
    if (obj.is_none()) refuse_tree("Unexpected None in filter tree node");
    // A list or tuple is always a leaf here, never a group.
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return parse_filter_leaf(obj);
    if (!PyDict_Check(obj.ptr())) refuse_tree("Filter element must be a dict, list, or tuple");

    const auto dict = py::reinterpret_borrow<py::dict>(obj);
    if (dict.size() != 1) refuse_tree("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
    const auto [raw_key, value] = *dict.begin();
    // str() of the key, so that any key names itself in the error; one that
    // has no UTF-8 form is no group name either.
    const py::str key_text(raw_key);
    // Any key passes through str() first, so a key like 1 becomes "1" and is reported as an
    // unknown key.
    Py_ssize_t key_size = 0;
    const char* key_bytes = PyUnicode_AsUTF8AndSize(key_text.ptr(), &key_size);
    if (key_bytes == nullptr) {
        PyErr_Clear();
        refuse_tree("Unknown filter key: " + py::repr(raw_key).cast<std::string>() + ". Expected 'AND', 'OR', or 'NOT'");
    }
    // The key is upper-cased, so "and" and "Not" are accepted.
    const std::string key = pml_pre::to_upper(std::string(key_bytes, static_cast<size_t>(key_size)));

    RawFilterNode node;
    if (key == "NOT") {
        node.type = RawFilterNode::NOT;
        // NOT takes a single child of any shape, not a list.
        node.children.push_back(parse_filter_tree(value, depth + 1));
        return node;
    }
    if (key != "AND" && key != "OR") {
        refuse_tree("Unknown filter key: '" + key + "'. Expected 'AND', 'OR', or 'NOT'");
    }
    // AND and OR need a true list; a tuple, which would be a leaf elsewhere, is refused here.
    if (!PyList_Check(value.ptr())) refuse_tree("'" + key + "' value must be a list");
    const size_t n = py::len(value);
    if (n < 2) refuse_tree("'" + key + "' requires at least 2 children");
    node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
    node.children.reserve(n);
    // Children keep their list order, one level deeper each.
    for (size_t i = 0; i < n; ++i) node.children.push_back(parse_filter_tree(value[py::int_(i)], depth + 1));
    return node;
}

// Output fields whose texts repeat across events: names from the fixed
// tables and the texts of the capture's processes.
bool is_low_cardinality_text(const std::string& field) {
    // The set is built once, on the first call.
    static const std::unordered_set<std::string> fields = {
        "event_class", "operation", "result",  "category",    "process_name", "image_path",     "command_line",
        "user",        "company",   "version", "description", "integrity",    "authentication_id",
    };
    return fields.count(field) != 0;
}


// The detail text becomes the object it spells; every other text a str.
py::object to_py_value(const std::string& key, const OutputValue& value, const py::object& json_loads) {
    // Only a detail text that starts with '{' and ends with '}' goes to detail_object, with
    // json.loads passed along. An empty detail stays a str.
    if (const auto* text = std::get_if<std::string>(&value)) {
        const bool is_object = key == "detail" && !text->empty() && text->front() == '{' && text->back() == '}';
        return is_object ? detail_object(*text, json_loads) : py::object(to_py_text(*text));
    }
    if (const auto* number = std::get_if<int64_t>(&value)) return py::int_(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return py::bool_(*flag);
    // The remaining case is the frame list; std::get throws bad_variant_access if the variant
    // holds another type.
    py::list frames;
    for (const uint64_t address : std::get<std::vector<uint64_t>>(value)) frames.append(py::int_(address));
    return frames;
}


std::string path_argument(const py::handle& obj, const char* arg_name) {
    // os.fspath's rules: str, bytes, or an object whose __fspath__ gives
    // one; and a bytearray, as the binding always took.
    PyObject* raw = PyByteArray_Check(obj.ptr())
                        ? PyBytes_FromStringAndSize(PyByteArray_AS_STRING(obj.ptr()), PyByteArray_GET_SIZE(obj.ptr()))
                        : PyOS_FSPath(obj.ptr());
    // A null result means the object is neither str, bytes nor os.PathLike, so the error from
    // PyOS_FSPath is replaced with this message.
    if (raw == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(arg_name) + " must be a str, bytes or os.PathLike object, not " +
                             Py_TYPE(obj.ptr())->tp_name);
    }
    py::object path = py::reinterpret_steal<py::object>(raw);
    // After fspath the object is either str or bytes; only a str needs encoding.
    if (PyUnicode_Check(path.ptr())) {
        // As os.fsencode: undecodable bytes that came in as surrogate
        // escapes go back to those bytes; any other lone surrogate is refused.
        PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
        if (encoded == nullptr) {
            PyErr_Clear();
            throw py::value_error(std::string(arg_name) + " cannot be encoded for the file system: " +
                                  py::repr(path).cast<std::string>());
        }
        path = py::reinterpret_steal<py::object>(encoded);
    }
    // From here on the path is raw bytes in the file system's encoding.
    std::string bytes = path.cast<std::string>();
    // The C library would stop at the first NUL and open another file.
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error(std::string(arg_name) + " must not contain an embedded null byte");
    return bytes;
}

// PyList_Check accepts a list or a subclass of one; a tuple or a range is refused.
std::vector<int64_t> index_list(const py::handle& obj, const char* arg_name) {
    if (!PyList_Check(obj.ptr()))
        throw py::type_error(std::string(arg_name) + " must be a list of event indices (int), not " +
                             Py_TYPE(obj.ptr())->tp_name);
    const auto list = py::reinterpret_borrow<py::list>(obj);
    std::vector<int64_t> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        // bool is an int to Python, but never meant as an index here.
        if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
            throw py::type_error(std::string(arg_name) + " must hold event indices (int), found " +
                                 Py_TYPE(item.ptr())->tp_name + ": " + py::repr(item).cast<std::string>());
        }
        // PyNumber_Index calls __index__, so index-like objects that are not int are accepted and
        // converted.
        const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!number) throw py::error_already_set();
        int overflow = 0;
        // A value outside the long long range sets overflow, not an error, and is reported
        // separately below.
        const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) {
            throw py::value_error(std::string(arg_name) + " must hold event indices within the 64-bit range, found " +
                                  py::repr(number).cast<std::string>());
        }
        // Negative values pass through unchanged.
        out.push_back(value);
    }
    return out;
}

// This follows the rules of leaf_text, but raises TypeError and ValueError directly, naming
// arg_name.
std::vector<std::string> name_list(const py::handle& obj, const char* arg_name) {
    if (!PyList_Check(obj.ptr()))
        throw py::type_error(std::string(arg_name) + " must be a list of field names (str), not " +
                             Py_TYPE(obj.ptr())->tp_name);
    const auto list = py::reinterpret_borrow<py::list>(obj);
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (PyUnicode_Check(item.ptr())) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
            if (text == nullptr) {
                PyErr_Clear();
                throw py::value_error(std::string(arg_name) + " must hold field names that are valid text, found " +
                                      py::repr(item).cast<std::string>());
            }
            out.emplace_back(text, static_cast<size_t>(size));
        } else if (PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr())) {
            out.push_back(item.cast<std::string>());
        } else {
            throw py::type_error(std::string(arg_name) + " must hold field names (str), found " +
                                 Py_TYPE(item.ptr())->tp_name + ": " + py::repr(item).cast<std::string>());
        }
    }
    return out;
}

namespace {

// Builds a batch read's dicts. Every row has the same keys in the same
// order: each key object is made once per call, not once per event. Fields
// with few distinct values share one str object per value, which also keeps
// millions of rows small.
class RowBuilder {
public:
    // json.loads is looked up once per builder, not once per detail value.
    explicit RowBuilder(const std::vector<std::string>& names)
        : json_loads_(py::module_::import("json").attr("loads")) {
        keys_.reserve(names.size());
        shared_text_.reserve(names.size());
        for (const auto& name : names) {
            // Position k in keys_, names_ and shared_text_ is the field index that set() receives.
            keys_.push_back(to_py_text(name));
            names_.push_back(name);
            shared_text_.push_back(is_low_cardinality_text(name));
        }
    }

    // Precondition: k is below the number of names given to the constructor.
    void set(PyObject* row, size_t k, const OutputValue& value) {
        const auto* text = std::get_if<std::string>(&value);
        py::object py_value;
        // texts_ is a single map for all shared fields, so the same text under two fields also
        // shares one str object.
        if (text != nullptr && shared_text_[k]) {
            auto it = texts_.find(*text);
            if (it == texts_.end()) it = texts_.emplace(*text, to_py_text(*text)).first;
            py_value = it->second;
        } else {
            // Unshared texts and non-text values get a new Python object on every call.
            py_value = to_py_value(names_[k], value, json_loads_);
        }
        // PyDict_SetItem takes its own references, so py_value can be released when this call
        // ends.
        if (PyDict_SetItem(row, keys_[k].ptr(), py_value.ptr()) != 0) throw py::error_already_set();
    }

private:
    py::object json_loads_;
    std::vector<py::str> keys_;
    std::vector<std::string> names_;
    std::vector<bool> shared_text_;
    // texts_ is keyed by native text and lives as long as the builder, that is, one call.
    std::unordered_map<std::string, py::object> texts_;
};

// Streams a batch read straight into its list: each row's dict is filled as
// its values are read and put at the row's position.
class ListSink final : public QuarvexReader::BatchSink {
public:
    explicit ListSink(size_t rows) : rows_(rows) {}

    // keys() must come before any begin_row. It creates the builder that value() dereferences, and
    // a list of rows_ empty slots.
    void keys(const std::vector<std::string>& names) override {
        builder_.emplace(names);
        out_ = py::list(rows_);
    }
    // Each row starts as a new dict, which end_row hands over to the list.
    void begin_row(size_t position) override {
        row_ = py::dict();
        position_ = position;
    }
    void value(size_t key, OutputValue&& v) override { builder_->set(row_.ptr(), key, v); }
    void end_row() override {
        // release() passes row_'s reference to the list, and PyList_SET_ITEM takes it without a
        // bounds check. Each position must be below rows_.
        PyList_SET_ITEM(out_.ptr(), static_cast<Py_ssize_t>(position_), row_.release().ptr());
    }

    // The rows; an empty list when no row was sent (an empty batch, a
    // closed log).
    py::list take() { return std::move(out_); }

private:
    size_t rows_;
    std::optional<RowBuilder> builder_;
    py::list out_;
    py::dict row_;
    size_t position_ = 0;
};

py::list read_batch_to_py(const QuarvexReader& reader, const std::vector<int64_t>& indices,
                          const std::vector<std::string>& fields, int tz_offset_seconds) {
    ListSink sink(indices.size());
    // The reader calls keys, then begin_row, value and end_row on the sink for each row.
    reader.visit_events_batch(indices, fields, tz_offset_seconds, sink);
    return sink.take();
}

}  // namespace

// Keys come from the first record, and every record is read by position against them. extra, when
// given, is put in before field extra->at.
py::list records_to_py(const std::vector<EventOutput>& records, const ExtraValue* extra) {
    py::list out(records.size());
    // An empty result returns early, without building a RowBuilder and so without importing json.
    if (records.empty()) return out;
    std::vector<std::string> names;
    for (const auto& pair : records.front()) names.push_back(pair.first);
    RowBuilder builder(names);
    const auto put_extra = [&](PyObject* row, size_t i) {
        // extra->value(i) returns a new reference, which is stolen here. A null means a Python
        // error is already set.
        const py::object value = py::reinterpret_steal<py::object>(extra->value(i));
        if (!value || PyDict_SetItem(row, extra->key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    };
    for (size_t i = 0; i < records.size(); ++i) {
        py::dict row;
        const EventOutput& record = records[i];
        for (size_t k = 0; k < record.size(); ++k) {
            // Putting extra before field k gives it position at in the dict's order. With fields a
            // and b and at = 1, the order is a, extra, b.
            if (extra != nullptr && extra->at == k) put_extra(row.ptr(), i);
            builder.set(row.ptr(), k, record[k].second);
        }
        // An at that is not below the field count appends extra after every field.
        if (extra != nullptr && extra->at >= record.size()) put_extra(row.ptr(), i);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
    }
    return out;
}

}  // namespace zelkor

namespace {
using zelkor::to_py_text;
using zelkor::parse_filter_tree;
using zelkor::is_low_cardinality_text;

// This owns exactly one native reader through unique_ptr. Copying is deleted, so two wrappers
// never share a reader.
class PyQuarvexReader {
public:
    // The Python path is first converted to bytes by path_argument, then passed to the string
    // constructor.
    explicit PyQuarvexReader(const py::handle& file_path)
        : PyQuarvexReader(zelkor::path_argument(file_path, "file_path")) {}
    explicit PyQuarvexReader(const std::string& file_path)
        : reader_(std::make_unique<QuarvexReader>(file_path)) {}
    explicit PyQuarvexReader(std::unique_ptr<QuarvexReader> reader) : reader_(std::move(reader)) {}
    PyQuarvexReader(const PyQuarvexReader&) = delete;
    PyQuarvexReader& operator=(const PyQuarvexReader&) = delete;

    void close() { reader_->close(); }

    const QuarvexReader& native() const { return *reader_; }

    uint32_t event_count() const { return reader_->event_count(); }

    py::dict system_details() const {
        py::dict out;
        for (const auto& [key, value] : reader_->system_details()) out[to_py_text(key)] = to_py_text(value);
        return out;
    }

    // The table is sorted by process_index, so the output order does not depend on how the table
    // iterates.
    py::list processes(int tz_offset_seconds) const {
        const ProcessTable& table = reader_->process_table();
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& entry : table) sorted.push_back(&entry.second);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PmlProcessInfo* a, const PmlProcessInfo* b) { return a->process_index < b->process_index; });
        py::list out;
        for (const PmlProcessInfo* p : sorted) out.append(process_dict(*p, tz_offset_seconds));
        return out;
    }

    py::list process_modules(uint32_t process_index) const {
        const ProcessTable& table = reader_->process_table();
        const auto it = table.find(process_index);
        // pybind11 turns std::out_of_range into IndexError in Python.
        if (it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list out;
        for (const PmlModuleInfo& m : it->second.modules) out.append(module_dict(m));
        return out;
    }

    py::list filter_events(const py::object& filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        // A None filter leaves tree null, which is passed to the reader as a null pointer.
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        // Without a token: only Ctrl-C can stop it.
        const std::vector<int64_t> hits = zelkor::run_interruptible(nullptr, [&] {
            return reader_->filter_events(tree.get(), tz_offset_seconds, num_threads);
        });
        return zelkor::int_list(hits);
    }

    py::list read_events_batch(const py::list& py_indices, const py::list& py_select_fields,
                               int tz_offset_seconds) const {
        // Both lists are converted before the read begins, so a bad argument fails before any row
        // is built.
        const std::vector<int64_t> indices = zelkor::index_list(py_indices, "indices");
        const std::vector<std::string> fields = zelkor::name_list(py_select_fields, "select_fields");
        return zelkor::read_batch_to_py(*reader_, indices, fields, tz_offset_seconds);
    }

private:
    static py::dict process_dict(const PmlProcessInfo& p, int tz_offset_seconds) {
        py::dict d;
        d["process_index"] = p.process_index;
        d["pid"] = p.process_id;
        d["parent_pid"] = p.parent_process_id;
        d["parent_process_index"] = p.parent_process_index;
        d["authentication_id"] = p.authentication_id;
        d["session"] = p.session_number;
        d["start_time"] = to_py_text(pml_fmt::format_timestamp(p.start_time, tz_offset_seconds));
        d["end_time"] = to_py_text(pml_fmt::format_timestamp(p.end_time, tz_offset_seconds));
        d["virtualized"] = p.is_virtualized;
        d["is_64_bit"] = p.is_64bit;
        d["integrity"] = to_py_text(p.integrity);
        d["user"] = to_py_text(p.user);
        d["process_name"] = to_py_text(p.process_name);
        d["image_path"] = to_py_text(p.image_path);
        d["command_line"] = to_py_text(p.command_line);
        d["company"] = to_py_text(p.company);
        d["version"] = to_py_text(p.version);
        d["description"] = to_py_text(p.description);
        return d;
    }

    static py::dict module_dict(const PmlModuleInfo& m) {
        py::dict d;
        d["base_address"] = m.base_address;
        d["size"] = m.size;
        d["path"] = to_py_text(m.path);
        d["version"] = to_py_text(m.version);
        d["company"] = to_py_text(m.company);
        d["description"] = to_py_text(m.description);
        d["timestamp"] = m.timestamp;
        return d;
    }

    std::unique_ptr<QuarvexReader> reader_;
};

}  // namespace

// PyList_SET_ITEM fills the fresh list's empty slots and takes each new reference. A failed
// conversion throws, and the partial list is released with out.
py::list zelkor::int_list(const std::vector<int64_t>& values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(values[i]);
        if (item == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

// The indices as an array.array('I'): one copy of the native result, no
// Python object per index. A log counts its events in 32 bits, so every
// index fits in 4 bytes.
py::object zelkor::index_array(const std::vector<int64_t>& values) {
    // The cast below to 32 bits relies on this: any index below event_count fits in uint32_t.
    static_assert(sizeof(decltype(std::declval<const QuarvexReader&>().event_count())) <= sizeof(uint32_t));
    py::object array = py::module_::import("array").attr("array")("I");
    // The size of 'I' follows the platform's C unsigned int, so it is checked rather than assumed
    // to be 4.
    if (array.attr("itemsize").cast<size_t>() != sizeof(uint32_t)) {
        throw std::runtime_error("array.array('I') has an unexpected item size");
    }
    if (values.empty()) return array;
    std::vector<uint32_t> packed(values.size());
    // Each index is truncated to 32 bits. For values below event_count this keeps the number
    // unchanged.
    std::transform(values.begin(), values.end(), packed.begin(), [](int64_t v) { return static_cast<uint32_t>(v); });
    // frombytes copies out of the memoryview, so packed may be freed when the function returns.
    array.attr("frombytes")(py::memoryview::from_memory(packed.data(), static_cast<py::ssize_t>(packed.size() * sizeof(uint32_t))));
    return array;
}

const QuarvexReader& zelkor::reader_of(const py::handle& core) {
    // The type is checked first, so a wrong object gives a TypeError naming its type instead of a
    // failed cast.
    if (!py::isinstance<PyQuarvexReader>(core)) {
        throw py::type_error("core must be a QuarvexReaderCore, not " +
                             std::string(Py_TYPE(core.ptr())->tp_name));
    }
    return core.cast<const PyQuarvexReader&>().native();
}

// The unique_ptr matches the holder type declared for QuarvexReaderCore, so ownership passes to
// the Python object.
py::object zelkor::make_core(std::unique_ptr<QuarvexReader> reader) {
    return py::cast(std::make_unique<PyQuarvexReader>(std::move(reader)));
}

PYBIND11_MODULE(_zelkor, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "Native reader for Process Monitor PML logs.\n"
        "Provides PML file reading, filtering and formatted event output.";

    // The holder is unique_ptr, so each Python object solely owns its wrapper and, through it, the
    // native reader.
    py::class_<PyQuarvexReader, std::unique_ptr<PyQuarvexReader>>(m, "QuarvexReaderCore")
        .def(py::init<const py::handle&>(), py::arg("file_path"))
        .def("close", &PyQuarvexReader::close)
        .def("system_details", &PyQuarvexReader::system_details)
        .def("processes", &PyQuarvexReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyQuarvexReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyQuarvexReader::event_count)
        .def("filter_events", &PyQuarvexReader::filter_events, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("read_events_batch", &PyQuarvexReader::read_events_batch, py::arg("indices"), py::arg("select_fields"),
             py::arg("tz_offset_seconds"));


    // The remaining functions are added to the same module after the reader class, which is
    // already registered.
    bind_columns(m);
    bind_control(m);
    bind_analysis(m);
    bind_index(m);
}
