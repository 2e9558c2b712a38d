// The long bar table built from the parsed day files (see long_table.h).
#include "long_table.h"

#include <kelvane/bar_times.h>
#include <kelvane/roll_adjust.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kelvane {

namespace nb = nanobind;
using namespace nb::literals;
using csv::ColumnType;

namespace {

const char *const kTimeColumn = "time_key";
const char *const kLabelColumn = "generic_ticker";
const char *const kContractColumn = "ticker";
const char *const kPriceColumns[] = {"close", "open", "high", "low"};

std::string_view cell(const csv::Column &col, std::size_t r) {
    return {col.bytes.data() + col.offsets[r], col.offsets[r + 1] - col.offsets[r]};
}

// The resolution pd.to_datetime gives texts of this layout (learnt from the
// first text with pandas once per request) and the first text's ticks there.
struct Resolution {
    nb::object dtype;
    std::int64_t per_second = 0;
    std::optional<std::int64_t> first_tick;  // when probed now
};

std::optional<Resolution> time_resolution(const LoaderContext &py, std::string_view first,
                                          int layout, TimeResolutions &known) {
    Resolution out;
    if (known.per_second[layout]) {
        out.dtype = known.dtype[layout];
        out.per_second = known.per_second[layout];
        return out;
    }
    nb::list one;
    one.append(nb::str(first.data(), first.size()));
    nb::object probe =
        py.pd.attr("to_datetime")(py.pd.attr("Series")(one, "dtype"_a = py.text_dtype));
    nb::object dtype = probe.attr("dtype");
    if (!nb::isinstance(dtype, py.np.attr("dtype")) ||
        nb::cast<std::string>(dtype.attr("kind")) != "M")
        return std::nullopt;
    nb::object unit = py.np.attr("datetime_data")(dtype);
    if (nb::cast<int>(unit[1]) != 1) return std::nullopt;
    const std::string name = nb::cast<std::string>(unit[0]);
    if (name == "s")
        out.per_second = 1;
    else if (name == "ms")
        out.per_second = 1000;
    else if (name == "us")
        out.per_second = 1000000;
    else if (name == "ns")
        out.per_second = 1000000000;
    else
        return std::nullopt;
    out.dtype = dtype;
    out.first_tick =
        nb::cast<std::int64_t>(probe.attr("to_numpy")().attr("view")("int64").attr("tolist")()[0]);
    return out;
}

// Visits the kept rows of stacked column `s` of a ticker: fn(part, row in
// part) in row order; parts absent from a file have no kept rows (dropna).
template <class Fn>
void for_each_kept(const NativeTickerBars &b, const StackedColumn &s, Fn &&fn) {
    std::size_t row = 0;
    for (std::size_t f = 0; f < b.tables.size(); ++f) {
        const std::size_t n = b.tables[f].rows;
        const csv::Column *part = s.parts[f];
        if (part)
            for (std::size_t r = 0; r < n; ++r)
                if (b.keep.empty() || b.keep[row + r]) fn(*part, r);
        row += n;
    }
}

const std::vector<double> *adjusted_column(const NativeTickerBars &b, std::size_t c) {
    for (const auto &a : b.adjusted)
        if (a.first == c) return &a.second;
    return nullptr;
}

// The type a ticker's column has in its own finished table.
ColumnType finished_type(const NativeTickerBars &b, std::size_t c) {
    return adjusted_column(b, c) ? ColumnType::Float64 : b.columns[c].type;
}

void write_ints(const NativeTickerBars &b, std::size_t c, std::int64_t *out) {
    const StackedColumn &s = b.columns[c];
    if (b.keep.empty()) {
        for (std::size_t f = 0; f < b.tables.size(); ++f) {
            const std::size_t n = b.tables[f].rows;
            if (n) std::memcpy(out, s.parts[f]->ints.data(), n * sizeof(std::int64_t));
            out += n;
        }
        return;
    }
    for_each_kept(b, s, [&](const csv::Column &part, std::size_t r) { *out++ = part.ints[r]; });
}

void write_floats(const NativeTickerBars &b, std::size_t c, double *out) {
    if (const auto *adjusted = adjusted_column(b, c)) {
        if (!adjusted->empty())
            std::memcpy(out, adjusted->data(), adjusted->size() * sizeof(double));
        return;
    }
    for_each_kept(b, b.columns[c], [&](const csv::Column &part, std::size_t r) {
        *out++ =
            part.type == ColumnType::Int64 ? static_cast<double>(part.ints[r]) : part.floats[r];
    });
}

// The kept cells of a text column as one column (no missing cells remain).
csv::Column compact_text(const NativeTickerBars &b, std::size_t c) {
    csv::Column out;
    out.type = ColumnType::Text;
    out.offsets.reserve(b.rows + 1);
    out.offsets.push_back(0);
    for_each_kept(b, b.columns[c], [&](const csv::Column &part, std::size_t r) {
        std::string_view text = cell(part, r);
        out.bytes.append(text.data(), text.size());
        out.offsets.push_back(out.bytes.size());
    });
    out.missing.assign(b.rows, 0);
    return out;
}

// Back-adjusts the price columns at every change of the contract column, as
// the query's roll adjustment does (the price columns become float64 when a
// roll is applied).  False when the pandas steps must do it.
bool adjust_rolls(NativeTickerBars &b) {
    std::optional<std::size_t> contract;
    for (std::size_t c = 0; c < b.columns.size(); ++c)
        if (b.columns[c].name == kContractColumn) contract = c;
    if (!contract) return true;
    if (b.columns[*contract].type != ColumnType::Text) return false;
    std::vector<std::string_view> codes;
    codes.reserve(b.rows);
    for_each_kept(b, b.columns[*contract],
                  [&](const csv::Column &part, std::size_t r) { codes.push_back(cell(part, r)); });
    std::vector<std::uint8_t> switched(b.rows, 0);
    for (std::size_t r = 1; r < b.rows; ++r) switched[r] = codes[r] != codes[r - 1];
    std::vector<std::size_t> roll_rows = find_roll_rows(switched.data(), b.rows);
    if (roll_rows.empty()) return true;
    for (const char *name : kPriceColumns) {
        std::optional<std::size_t> found;
        for (std::size_t c = 0; c < b.columns.size(); ++c)
            if (b.columns[c].name == name) found = c;
        if (!found || *found == b.time_index || b.columns[*found].type == ColumnType::Text)
            return false;
        std::vector<double> values(b.rows);
        write_floats(b, *found, values.data());
        b.adjusted.emplace_back(*found, std::move(values));
    }
    RollPlan plan = plan_rolls(std::move(roll_rows), b.adjusted[0].second.data(), b.rows);
    for (auto &a : b.adjusted) apply_rolls(plan, a.second.data(), b.rows);
    return true;
}

}  // namespace

std::optional<NativeTickerBars> prepare_ticker_bars(const LoaderContext &py,
                                                    std::vector<csv::Table> &tables,
                                                    nb::handle ticker,
                                                    TimeResolutions &resolutions) {
    if (tables.empty() || !PyUnicode_Check(ticker.ptr())) return std::nullopt;
    // A ticker text without a UTF-8 form (lone surrogates) is labelled by pandas.
    if (!PyUnicode_AsUTF8AndSize(ticker.ptr(), nullptr)) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::size_t total = 0;
    for (const auto &t : tables) {
        if (t.fallback || !t.filtered || t.source_rows == 0) return std::nullopt;
        total += t.rows;
    }
    if (total == 0) return std::nullopt;
    std::vector<StackedColumn> stacked = stack_columns(tables);
    std::optional<std::size_t> time;
    for (std::size_t c = 0; c < stacked.size(); ++c) {
        if (stacked[c].mixed_text || stacked[c].name == kLabelColumn) return std::nullopt;
        if (stacked[c].name == kTimeColumn) time = c;
    }
    if (!time || stacked[*time].type != ColumnType::Text) return std::nullopt;
    for (const csv::Column *part : stacked[*time].parts)
        if (!part) return std::nullopt;

    std::vector<std::string_view> texts;
    texts.reserve(total);
    for (std::size_t f = 0; f < tables.size(); ++f) {
        const csv::Column &part = *stacked[*time].parts[f];
        for (std::size_t r = 0; r < tables[f].rows; ++r) {
            if (part.missing[r]) return std::nullopt;
            texts.push_back(cell(part, r));
        }
    }
    const std::size_t width = texts.front().size();
    if (width != 19 && width != 10) return std::nullopt;
    const int layout = width == 19 ? 0 : 1;
    auto resolution = time_resolution(py, texts.front(), layout, resolutions);
    if (!resolution) return std::nullopt;

    NativeTickerBars out;
    out.time_index = *time;
    bool certain = true;
    {
        nb::gil_scoped_release release;
        std::optional<std::vector<std::int64_t>> ticks =
            canonical_times_to_ticks(texts, resolution->per_second);
        std::vector<std::string_view>().swap(texts);
        // Out of order: the sort would move rows (left to pandas).  Valid
        // canonical texts of one width sort as text exactly as their times
        // do, so the ticks tell the order of the texts.
        bool in_order = ticks.has_value();
        for (std::size_t r = 1; in_order && r < ticks->size(); ++r)
            in_order = (*ticks)[r - 1] <= (*ticks)[r];
        if (!in_order || (resolution->first_tick && ticks->front() != *resolution->first_tick)) {
            certain = false;
        } else {
            // dropna: a row with a missing cell in any column goes.
            std::vector<std::uint8_t> keep(total, 1);
            for (const StackedColumn &s : stacked) {
                std::size_t row = 0;
                for (std::size_t f = 0; f < tables.size(); ++f) {
                    const csv::Column *part = s.parts[f];
                    const std::size_t n = tables[f].rows;
                    if (!part) {
                        std::fill(keep.begin() + row, keep.begin() + row + n, 0);
                    } else if (part->type == ColumnType::Text) {
                        for (std::size_t r = 0; r < n; ++r)
                            if (part->missing[r]) keep[row + r] = 0;
                    } else if (part->type == ColumnType::Float64) {
                        for (std::size_t r = 0; r < n; ++r)
                            if (std::isnan(part->floats[r])) keep[row + r] = 0;
                    }
                    row += n;
                }
            }
            std::size_t kept = 0;
            for (std::uint8_t k : keep) kept += k;
            // A ticker without rows left: pd.concat's dtypes then depend on the
            // pandas version (left to pandas).
            if (kept == 0) {
                certain = false;
            } else {
                out.rows = kept;
                if (kept == total) {
                    out.ticks = std::move(*ticks);
                } else {
                    out.ticks.resize(kept);
                    std::size_t at = 0;
                    for (std::size_t r = 0; r < total; ++r)
                        if (keep[r]) out.ticks[at++] = (*ticks)[r];
                    out.keep = std::move(keep);
                }
                // The tables' column objects stay where they are when the
                // vector holding them is moved, so the parts stay valid.
                out.tables = std::move(tables);
                out.columns = std::move(stacked);
                certain = adjust_rolls(out);
                if (!certain) tables = std::move(out.tables);  // back for the pandas steps
                // The bar-time texts are no longer needed (their ticks are):
                // freed now, so that later tickers' files can reuse the memory.
                if (certain)
                    for (auto &t : out.tables)
                        for (auto &col : t.columns)
                            if (col.name == kTimeColumn) {
                                std::string().swap(col.bytes);
                                std::vector<std::size_t>().swap(col.offsets);
                                std::vector<std::uint8_t>().swap(col.missing);
                            }
            }
        }
    }
    if (!certain) return std::nullopt;
    if (resolution->first_tick) {
        resolutions.dtype[layout] = resolution->dtype;
        resolutions.per_second[layout] = resolution->per_second;
    }
    out.ticker = nb::borrow(ticker);
    out.time_dtype = resolution->dtype;
    return out;
}

std::optional<nb::object> assemble_long_table(const LoaderContext &py,
                                              const std::vector<NativeTickerBars> &tickers,
                                              nb::dict renames) {
    if (tickers.empty()) return std::nullopt;
    // Union of the columns in first-seen order, each ticker's label last in
    // its own table (pd.concat's order for tables with differing columns).
    constexpr std::size_t kLabel = static_cast<std::size_t>(-1);
    struct Output {
        std::string name;
        std::vector<std::optional<std::size_t>> parts;  // column per ticker (kLabel: label)
        bool is_time = false;
    };
    std::vector<Output> outputs;
    auto add = [&](const std::string &name, std::size_t t, std::size_t c, bool is_time) {
        Output *target = nullptr;
        for (auto &o : outputs)
            if (o.name == name) target = &o;
        if (!target) {
            outputs.push_back(
                {name, std::vector<std::optional<std::size_t>>(tickers.size()), is_time});
            target = &outputs.back();
        }
        if (target->is_time != is_time) return false;
        target->parts[t] = c;
        return true;
    };
    for (std::size_t t = 0; t < tickers.size(); ++t) {
        const NativeTickerBars &b = tickers[t];
        for (std::size_t c = 0; c < b.columns.size(); ++c)
            if (!add(b.columns[c].name, t, c, c == b.time_index)) return std::nullopt;
        if (!add(kLabelColumn, t, kLabel, false)) return std::nullopt;
        if (!b.time_dtype.equal(tickers[0].time_dtype)) return std::nullopt;
    }
    // Output names; a collision after renaming is left to pandas.
    std::vector<nb::object> names;
    std::unordered_set<std::string> seen;
    for (const Output &o : outputs) {
        nb::str name(o.name.data(), o.name.size());
        nb::object renamed = renames.contains(name) ? nb::object(renames[name]) : nb::object(name);
        if (!seen.insert(nb::cast<std::string>(renamed)).second) return std::nullopt;
        names.push_back(renamed);
    }

    std::size_t total = 0;
    std::vector<std::size_t> rows;
    for (const auto &b : tickers) {
        rows.push_back(b.rows);
        total += b.rows;
    }
    // Each column's type in the stacked table: int64 only when every ticker
    // has it as int64, float64 for other numbers (NaN where a ticker lacks
    // it), text when text (missing where a ticker lacks it).
    enum class Kind { Time, Int, Float, Text };
    std::vector<Kind> kinds;
    std::size_t n_int = 0, n_float = 0;
    for (const Output &o : outputs) {
        if (o.is_time) {
            kinds.push_back(Kind::Time);
            continue;
        }
        bool any_text = false, any_number = false, all_int = true;
        for (std::size_t t = 0; t < tickers.size(); ++t) {
            if (!o.parts[t]) {
                all_int = false;
                continue;
            }
            std::size_t col = *o.parts[t];
            ColumnType type = col == kLabel ? ColumnType::Text : finished_type(tickers[t], col);
            any_text |= type == ColumnType::Text;
            any_number |= type != ColumnType::Text;
            all_int &= type == ColumnType::Int64;
        }
        if (any_text && any_number) return std::nullopt;
        Kind kind = any_text ? Kind::Text : all_int ? Kind::Int : Kind::Float;
        n_int += kind == Kind::Int;
        n_float += kind == Kind::Float;
        kinds.push_back(kind);
    }

    // The numeric columns are written straight into one 2-D array per type
    // (the layout pandas keeps them in) when pandas can take such blocks as
    // they are; otherwise into one array per column for pd.DataFrame.
    nb::object make_from_blocks;
    try {
        make_from_blocks =
            nb::module_::import_("pandas.api.internals").attr("create_dataframe_from_blocks");
    } catch (nb::python_error &) {
        make_from_blocks = nb::object();
    }
    const bool as_blocks = make_from_blocks.is_valid();
    nb::object int_block, float_block;
    std::int64_t *int_rows = nullptr;
    double *float_rows = nullptr;
    if (as_blocks) {
        int_block = py.np.attr("empty")(nb::make_tuple(n_int, total), "dtype"_a = "int64");
        float_block = py.np.attr("empty")(nb::make_tuple(n_float, total), "dtype"_a = "float64");
        int_rows = static_cast<std::int64_t *>(array_data(int_block));
        float_rows = static_cast<double *>(array_data(float_block));
    }
    nb::list blocks, int_places, float_places;
    nb::dict data;
    std::size_t int_at = 0, float_at = 0;
    for (std::size_t c = 0; c < outputs.size(); ++c) {
        const Output &o = outputs[c];
        nb::object array;
        switch (kinds[c]) {
            case Kind::Time: {
                array = py.np.attr("empty")(total, "dtype"_a = "int64");
                auto *out = static_cast<std::int64_t *>(array_data(array));
                for (const auto &b : tickers) {
                    std::memcpy(out, b.ticks.data(), b.rows * sizeof(std::int64_t));
                    out += b.rows;
                }
                array = array.attr("view")(tickers[0].time_dtype);
                break;
            }
            case Kind::Text: {
                std::vector<csv::Column> cells(tickers.size());
                std::vector<const csv::Column *> parts(tickers.size(), nullptr);
                for (std::size_t t = 0; t < tickers.size(); ++t) {
                    if (!o.parts[t]) continue;
                    const NativeTickerBars &b = tickers[t];
                    if (*o.parts[t] == kLabel) {
                        Py_ssize_t size = 0;
                        const char *text = PyUnicode_AsUTF8AndSize(b.ticker.ptr(), &size);
                        if (!text) throw nb::python_error();
                        csv::Column &label = cells[t];
                        label.type = ColumnType::Text;
                        label.offsets.resize(b.rows + 1);
                        label.bytes.reserve(b.rows * static_cast<std::size_t>(size));
                        label.offsets[0] = 0;
                        for (std::size_t r = 0; r < b.rows; ++r) {
                            label.bytes.append(text, static_cast<std::size_t>(size));
                            label.offsets[r + 1] = label.bytes.size();
                        }
                        label.missing.assign(b.rows, 0);
                    } else {
                        cells[t] = compact_text(b, *o.parts[t]);
                    }
                    parts[t] = &cells[t];
                }
                array = text_column(py, parts, rows);
                break;
            }
            case Kind::Int: {
                std::int64_t *out;
                if (as_blocks) {
                    out = int_rows + int_at * total;
                    int_places.append(c);
                    ++int_at;
                } else {
                    array = py.np.attr("empty")(total, "dtype"_a = "int64");
                    out = static_cast<std::int64_t *>(array_data(array));
                }
                for (std::size_t t = 0; t < tickers.size(); ++t) {
                    write_ints(tickers[t], *o.parts[t], out);
                    out += rows[t];
                }
                break;
            }
            case Kind::Float: {
                double *out;
                if (as_blocks) {
                    out = float_rows + float_at * total;
                    float_places.append(c);
                    ++float_at;
                } else {
                    array = py.np.attr("empty")(total, "dtype"_a = "float64");
                    out = static_cast<double *>(array_data(array));
                }
                for (std::size_t t = 0; t < tickers.size(); ++t) {
                    if (!o.parts[t])
                        std::fill(out, out + rows[t], std::nan(""));
                    else
                        write_floats(tickers[t], *o.parts[t], out);
                    out += rows[t];
                }
                break;
            }
        }
        if (!array.is_valid()) continue;  // written into a block
        if (!as_blocks) {
            data[names[c]] = array;
            continue;
        }
        // A numpy column (datetime64, or text kept as objects) is a block of
        // one row; an extension array is a block as it is.
        if (nb::isinstance(array, py.np.attr("ndarray"))) array = array.attr("reshape")(1, total);
        nb::list place;
        place.append(c);
        blocks.append(nb::make_tuple(array, py.np.attr("array")(place, "dtype"_a = "intp")));
    }

    // Row labels as pd.concat gives them: each ticker's RangeIndex appended,
    // which is an int64 Index restarting at 0 per ticker (a single table
    // keeps its RangeIndex).
    nb::object index;
    if (tickers.size() == 1) {
        index = py.pd.attr("RangeIndex")(total);
    } else {
        nb::object labels = py.np.attr("empty")(total, "dtype"_a = "int64");
        auto *label = static_cast<std::int64_t *>(array_data(labels));
        for (std::size_t n : rows)
            for (std::size_t r = 0; r < n; ++r) *label++ = std::int64_t(r);
        index = py.pd.attr("Index")(labels, "copy"_a = false);
    }
    if (!as_blocks) return py.pd.attr("DataFrame")(data, "index"_a = index);
    if (n_int)
        blocks.append(
            nb::make_tuple(int_block, py.np.attr("array")(int_places, "dtype"_a = "intp")));
    if (n_float)
        blocks.append(
            nb::make_tuple(float_block, py.np.attr("array")(float_places, "dtype"_a = "intp")));
    nb::list column_names;
    for (const nb::object &name : names) column_names.append(name);
    return make_from_blocks(blocks, index, py.pd.attr("Index")(column_names));
}

}  // namespace kelvane
