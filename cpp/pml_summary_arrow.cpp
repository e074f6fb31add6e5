/*
 * Exports a finished summary table to Arrow through the C stream interface, one struct batch per
 * call. columns_of gives each summary kind's column names and value kinds, and the schema, the
 * batches and summary_column_names are all built from that list. export_summary_stream installs
 * the callbacks over a shared table. Each get_next takes the next rows_per_batch rows and builds
 * one child array per column, copying values into holders that the array's release frees. Time
 * values become nanoseconds since the Unix epoch, or null when out of range, and each row's
 * children list is resolved against the table's processes map.
 */
#include "pml_summary_arrow.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "pml_columns.h"
#include "pml_format.h"

namespace {

// How a column's value is read from a row and exported: Int as int64, Text as UTF-8 string, Time
// as a nanosecond UTC timestamp, Children as a list of structs.
enum class Kind { Int, Text, Time, Children };

struct Column {
    const char* name;
    Kind kind;
};

// The order here must match the order of entries in every row of that kind, because value_at
// checks the entry at position c by name and throws on a mismatch.
const std::vector<Column>& columns_of(SummaryKind kind) {
    static const std::vector<Column> files = {
        {"path", Kind::Text},    {"total", Kind::Int},      {"opens", Kind::Int},       {"closes", Kind::Int},
        {"reads", Kind::Int},    {"writes", Kind::Int},     {"other", Kind::Int},       {"read_bytes", Kind::Int},
        {"write_bytes", Kind::Int}, {"duration_ticks", Kind::Int}};
    static const std::vector<Column> registry = {
        {"path", Kind::Text}, {"total", Kind::Int}, {"opens", Kind::Int}, {"closes", Kind::Int},
        {"reads", Kind::Int}, {"writes", Kind::Int}, {"other", Kind::Int}, {"duration_ticks", Kind::Int}};
    static const std::vector<Column> network = {
        {"path", Kind::Text},     {"protocol", Kind::Text},  {"total", Kind::Int},      {"sends", Kind::Int},
        {"receives", Kind::Int},  {"other", Kind::Int},      {"bytes_sent", Kind::Int}, {"bytes_received", Kind::Int}};
    static const std::vector<Column> process = {
        {"process_index", Kind::Int}, {"pid", Kind::Int},         {"process_name", Kind::Text},
        {"image_path", Kind::Text},   {"total", Kind::Int},       {"process", Kind::Int},
        {"registry", Kind::Int},      {"file_system", Kind::Int}, {"profiling", Kind::Int},
        {"network", Kind::Int},       {"first_event", Kind::Time}, {"last_event", Kind::Time},
        {"children", Kind::Children}};
    switch (kind) {
        case SummaryKind::FILES: return files;
        case SummaryKind::REGISTRY: return registry;
        case SummaryKind::NETWORK: return network;
        case SummaryKind::PROCESS: return process;
    }
    // Reached only for a value outside the four kinds; the file columns are returned then.
    return files;
}

// ---------------------------------------------------------------------------
// Owned Arrow structures: each array and schema keeps its buffers in a
// holder that its release frees (children first, unless a consumer moved
// them out).
// ---------------------------------------------------------------------------

struct ArrayHolder {
    // Owns the bytes of each buffer; buffers below point into these vectors, so they must not be
    // resized once the array is filled.
    std::vector<std::vector<uint8_t>> data;
    // The pointer array that ArrowArray::buffers refers to, with null standing for an absent
    // validity buffer.
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> children;
    // Raw pointers to the owned children, kept here because ArrowArray::children needs an array of
    // pointers that lives as long as the array.
    std::vector<ArrowArray*> child_pointers;
};

// Children whose release is already null (moved out by a consumer) are skipped. Deleting the
// holder then frees every buffer and child struct, and the null release makes a second call do
// nothing.
void release_array(ArrowArray* a) {
    if (a == nullptr || a->release == nullptr) return;
    auto* holder = static_cast<ArrayHolder*>(a->private_data);
    for (auto& child : holder->children)
        if (child->release != nullptr) child->release(child.get());
    delete holder;
    a->release = nullptr;
}

// Copies the raw bytes of the elements, e.g. three int64 values give 24 bytes.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Fills *out; buffers are given as byte vectors, an empty one standing for
// an absent buffer (validity without nulls).
void fill_array(ArrowArray* out, int64_t length, int64_t null_count, std::vector<std::vector<uint8_t>> buffers,
                std::vector<std::unique_ptr<ArrowArray>> children) {
    auto* holder = new ArrayHolder{};
    holder->data = std::move(buffers);
    for (size_t i = 0; i < holder->data.size(); ++i)
        holder->buffers.push_back(i == 0 && holder->data[i].empty() ? nullptr : holder->data[i].data());
    holder->children = std::move(children);
    for (auto& child : holder->children) holder->child_pointers.push_back(child.get());
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(holder->buffers.size());
    out->n_children = static_cast<int64_t>(holder->child_pointers.size());
    out->buffers = holder->buffers.data();
    out->children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data();
    out->dictionary = nullptr;
    out->release = release_array;
    out->private_data = holder;
}

std::unique_ptr<ArrowSchema> schema(const char* format, const char* name, int64_t flags,
                                    std::vector<std::unique_ptr<ArrowSchema>> children = {}) {
    auto s = std::make_unique<ArrowSchema>();
    pml_cols::fill_schema(s.get(), format, name, flags, std::move(children));
    return s;
}

// The top level is a struct ("+s") with one field per column. "l" is int64, "u" is UTF-8 and "+l"
// is a list whose single child is a struct named item.
void export_schema(SummaryKind kind, ArrowSchema* out) {
    std::vector<std::unique_ptr<ArrowSchema>> fields;
    for (const Column& c : columns_of(kind)) {
        switch (c.kind) {
            case Kind::Int: fields.push_back(schema("l", c.name, 0)); break;
            case Kind::Text: fields.push_back(schema("u", c.name, 0)); break;
            // Null for a time the nanosecond range cannot hold, as in the
            // columnar read.
            case Kind::Time: fields.push_back(schema("tsn:UTC", c.name, ARROW_FLAG_NULLABLE)); break;
            case Kind::Children: {
                // Nested fields flagged nullable (none is null), so that the
                // type is the plain list<struct<...>> consumers spell.
                std::vector<std::unique_ptr<ArrowSchema>> members;
                members.push_back(schema("l", "process_index", ARROW_FLAG_NULLABLE));
                members.push_back(schema("l", "pid", ARROW_FLAG_NULLABLE));
                members.push_back(schema("u", "process_name", ARROW_FLAG_NULLABLE));
                std::vector<std::unique_ptr<ArrowSchema>> item;
                item.push_back(schema("+s", "item", ARROW_FLAG_NULLABLE, std::move(members)));
                fields.push_back(schema("+l", c.name, 0, std::move(item)));
                break;
            }
        }
    }
    pml_cols::fill_schema(out, "+s", "", 0, std::move(fields));
}

// ---------------------------------------------------------------------------
// Columns of rows [lo, hi)
// ---------------------------------------------------------------------------

const OutputValue& value_at(const EventOutput& row, size_t c, const char* name) {
    // Checking the name as well as the position makes a row laid out in another order fail here
    // instead of exporting values under the wrong column.
    if (c >= row.size() || row[c].first != name)
        throw std::logic_error(std::string("summary row without its column '") + name + "'");
    return row[c].second;
}

// Non-nullable int64 array: no validity buffer, then the values.
std::unique_ptr<ArrowArray> int_column(const std::vector<int64_t>& values) {
    auto a = std::make_unique<ArrowArray>();
    std::vector<std::vector<uint8_t>> buffers;
    buffers.emplace_back();
    buffers.push_back(bytes_of(values));
    fill_array(a.get(), static_cast<int64_t>(values.size()), 0, std::move(buffers), {});
    return a;
}

// Texts as valid UTF-8 (paths and names may hold bytes that are not), the
// way every other Arrow column of this package gives them.
struct TextBuilder {
    // Starts with 0 so that n texts give n + 1 offsets; finish uses offsets.size() - 1 as the
    // length.
    std::vector<int32_t> offsets{0};
    std::string chars;

    void add(std::string_view text) {
        pml_cols::append_utf8(chars, text);
        // The check runs after the append and before the offset is stored, so no offset past int32
        // range is ever written. The limit applies per column per batch, since each column of a
        // batch uses a fresh builder.
        if (chars.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw std::length_error("summary texts exceed an Arrow batch");
        offsets.push_back(static_cast<int32_t>(chars.size()));
    }

    std::unique_ptr<ArrowArray> finish() {
        auto a = std::make_unique<ArrowArray>();
        std::vector<std::vector<uint8_t>> buffers;
        buffers.emplace_back();
        buffers.push_back(bytes_of(offsets));
        buffers.emplace_back(chars.begin(), chars.end());
        fill_array(a.get(), static_cast<int64_t>(offsets.size() - 1), 0, std::move(buffers), {});
        return a;
    }
};

constexpr uint64_t EPOCH_FT = static_cast<uint64_t>(pml_fmt::EPOCH_AS_FILETIME);
// The largest tick count whose product with 100 still fits in int64.
constexpr uint64_t MAX_NS_TICKS = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 100);

std::unique_ptr<ArrowArray> time_column(const std::vector<EventOutput>& rows, int64_t lo, int64_t hi, size_t c,
                                        const char* name) {
    const auto n = static_cast<size_t>(hi - lo);
    std::vector<int64_t> values(n, 0);
    std::vector<uint8_t> validity((n + 7) / 8, 0);
    int64_t nulls = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto ft = static_cast<uint64_t>(std::get<int64_t>(value_at(rows[static_cast<size_t>(lo) + i], c, name)));
        // Values at or before the epoch fall to null, and so do negative values, which become huge
        // after the unsigned cast. For example, ft = EPOCH_FT + 10,000,000 is one second and gives
        // 1,000,000,000 ns.
        if (ft > EPOCH_FT && ft - EPOCH_FT <= MAX_NS_TICKS) {
            values[i] = static_cast<int64_t>(ft - EPOCH_FT) * 100;
            // Bits are least significant first: row 10 sets bit 2 of byte 1.
            validity[i / 8] = static_cast<uint8_t>(validity[i / 8] | (1u << (i % 8)));
        } else {
            ++nulls;
        }
    }
    auto a = std::make_unique<ArrowArray>();
    std::vector<std::vector<uint8_t>> buffers;
    // With no nulls the bitmap is left out.
    buffers.push_back(nulls == 0 ? std::vector<uint8_t>{} : std::move(validity));
    buffers.push_back(bytes_of(values));
    fill_array(a.get(), static_cast<int64_t>(n), nulls, std::move(buffers), {});
    return a;
}

// All children of rows [lo, hi) are flattened into one struct array, and each row's list is a
// slice given by offsets. For example, rows with children [3, 5], [] and [7] give offsets 0, 2, 2,
// 3.
std::unique_ptr<ArrowArray> children_column(const SummaryTable& table, int64_t lo, int64_t hi, size_t c,
                                            const char* name) {
    std::vector<int32_t> offsets{0};
    std::vector<int64_t> indices, pids;
    TextBuilder names;
    for (int64_t r = lo; r < hi; ++r) {
        for (const uint64_t child : std::get<std::vector<uint64_t>>(value_at(table.rows[static_cast<size_t>(r)], c, name))) {
            const auto it = table.processes.find(child);
            // A child index absent from processes is dropped, so the offsets count only the
            // children that were found.
            if (it == table.processes.end()) continue;
            indices.push_back(static_cast<int64_t>(child));
            pids.push_back(it->second.pid);
            names.add(it->second.process_name);
        }
        offsets.push_back(static_cast<int32_t>(indices.size()));
    }
    std::vector<std::unique_ptr<ArrowArray>> members;
    members.push_back(int_column(indices));
    members.push_back(int_column(pids));
    members.push_back(names.finish());
    auto items = std::make_unique<ArrowArray>();
    std::vector<std::vector<uint8_t>> item_buffers;
    item_buffers.emplace_back();
    // The item struct has no validity buffer, only its three member arrays, all of length
    // indices.size().
    fill_array(items.get(), static_cast<int64_t>(indices.size()), 0, std::move(item_buffers), std::move(members));
    std::vector<std::unique_ptr<ArrowArray>> item;
    item.push_back(std::move(items));
    auto a = std::make_unique<ArrowArray>();
    std::vector<std::vector<uint8_t>> buffers;
    buffers.emplace_back();
    buffers.push_back(bytes_of(offsets));
    fill_array(a.get(), hi - lo, 0, std::move(buffers), std::move(item));
    return a;
}

// A value of the wrong type makes std::get throw std::bad_variant_access. get_next catches it like
// any other std::exception, and out is filled only as the last step.
void export_batch(const SummaryTable& table, int64_t lo, int64_t hi, ArrowArray* out) {
    const std::vector<Column>& columns = columns_of(table.kind);
    std::vector<std::unique_ptr<ArrowArray>> arrays;
    for (size_t c = 0; c < columns.size(); ++c) {
        const char* name = columns[c].name;
        switch (columns[c].kind) {
            case Kind::Int: {
                std::vector<int64_t> values;
                values.reserve(static_cast<size_t>(hi - lo));
                for (int64_t r = lo; r < hi; ++r)
                    values.push_back(std::get<int64_t>(value_at(table.rows[static_cast<size_t>(r)], c, name)));
                arrays.push_back(int_column(values));
                break;
            }
            case Kind::Text: {
                TextBuilder texts;
                for (int64_t r = lo; r < hi; ++r)
                    texts.add(std::get<std::string>(value_at(table.rows[static_cast<size_t>(r)], c, name)));
                arrays.push_back(texts.finish());
                break;
            }
            case Kind::Time: arrays.push_back(time_column(table.rows, lo, hi, c, name)); break;
            case Kind::Children: arrays.push_back(children_column(table, lo, hi, c, name)); break;
        }
    }
    std::vector<std::vector<uint8_t>> buffers;
    buffers.emplace_back();
    fill_array(out, hi - lo, 0, std::move(buffers), std::move(arrays));
}

// ---------------------------------------------------------------------------
// The stream
// ---------------------------------------------------------------------------

struct StreamState {
    // Shared, so the stream keeps the table alive after the caller drops its own pointer.
    std::shared_ptr<const SummaryTable> table;
    int64_t rows_per_batch = 0;
    // Index of the first row not yet exported.
    int64_t position = 0;
    // The message of the last failed callback, returned by get_last_error.
    std::string error;
};

StreamState* state_of(ArrowArrayStream* s) { return static_cast<StreamState*>(s->private_data); }

// On failure the message is kept for get_last_error and ENOMEM is returned whatever the exception
// was.
int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    try {
        export_schema(state_of(s)->table->kind, out);
        return 0;
    } catch (const std::exception& e) {
        state_of(s)->error = e.what();
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    StreamState* st = state_of(s);
    try {
        const auto total = static_cast<int64_t>(st->table->rows.size());
        if (st->position >= total) {
            // A released array (null release) is how the C stream interface signals that no
            // batches remain.
            out->release = nullptr;  // end of stream
            return 0;
        }
        // For example, 2500 rows at 1000 per batch give [0, 1000), [1000, 2000), [2000, 2500), and
        // the fourth call signals the end.
        const int64_t end = std::min(total, st->position + st->rows_per_batch);
        export_batch(*st->table, st->position, end, out);
        // Advanced only after the batch is built, so a failed call leaves position where it was.
        st->position = end;
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return EIO;
    }
}

// Null when no error has been stored. The pointer stays valid until the next failure or the
// stream's release.
const char* stream_last_error(ArrowArrayStream* s) {
    const StreamState* st = state_of(s);
    return st->error.empty() ? nullptr : st->error.c_str();
}

// Deleting the state drops this stream's reference to the table.
void stream_release(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete state_of(s);
    s->release = nullptr;
}

}  // namespace

// Same names and order as the exported schema fields.
std::vector<std::string> summary_column_names(SummaryKind kind) {
    std::vector<std::string> names;
    for (const Column& c : columns_of(kind)) names.emplace_back(c.name);
    return names;
}

void export_summary_stream(std::shared_ptr<const SummaryTable> table, ArrowArrayStream* out,
                           int64_t rows_per_batch) {
    // Checked before any field of out is written, so out stays untouched when this throws.
    if (rows_per_batch <= 0) throw std::invalid_argument("rows_per_batch must be positive");
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_last_error;
    out->release = stream_release;
    // The state is owned by the stream and freed only in stream_release.
    out->private_data = new StreamState{std::move(table), rows_per_batch, 0, {}};
}
