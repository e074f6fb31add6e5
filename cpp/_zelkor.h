// Pieces of the Python binding shared by its source files. The module is
// cpp/_zelkor.cpp (the reader class) plus one cpp/_zelkor_<group>.cpp per
// group of module-level functions, each registered by a bind_<group>(module)
// call from the module's init.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pml_filter_core.h"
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

// The native reader behind a QuarvexReaderCore object; TypeError otherwise.
const QuarvexReader& reader_of(const pybind11::handle& core);

}  // namespace zelkor
