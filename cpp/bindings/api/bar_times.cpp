/*
 * Turns a pandas text column into UTF-8 views without copying, then answers two questions natively
 * about it: whether the texts are already in order, and what `pd.to_datetime` would give.
 * `text_cells` collects the views either from an object column (through `tolist`) or from pyarrow
 * string chunks (through raw buffer addresses), and keeps the owning objects alive in `TextCells`.
 * Both public functions finish all Python access first, then release the GIL for the library
 * routine. `to_datetime_direct` takes the resolution from `TimeResolutions` or probes pandas with
 * the first text. It then checks its native ticks against that probe and stores them in a numpy
 * array.
 */
#include "bar_times.h"

#include <nanobind/stl/string.h>

#include <kelvane/bar_times.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvane {

namespace {

// UTF-8 views of a text column's cells and the objects that own the bytes.
struct TextCells {
    // Each view points into an object held in `owners`, so a view stays valid only as long as its
    // `TextCells` lives.
    std::vector<std::string_view> cells;
    std::vector<nb::object> owners;
};

std::uintptr_t address_of(nb::handle buffer) {
    return nb::cast<std::uintptr_t>(buffer.attr("address"));
}

// Cells of a pyarrow (large_)string array without nulls.
bool append_arrow_chunk(nb::handle chunk, TextCells &out) {
    // A chunk with missing values makes the whole column fall back to pandas.
    if (nb::cast<std::size_t>(chunk.attr("null_count")) != 0) return false;
    PyObject *type_text = PyObject_Str(nb::object(chunk.attr("type")).ptr());
    if (!type_text) throw nb::python_error();
    const std::string type = nb::cast<std::string>(nb::steal(type_text));
    // `large_string` stores 64-bit offsets and `string` stores 32-bit ones; any other type is
    // refused.
    const bool large = type == "large_string";
    if (!large && type != "string") return false;
    const std::size_t n = nb::len(chunk);
    if (n == 0) return true;
    // A sliced chunk starts at `offset`: with offset 3 and n 2, cells come from offsets o[3..5].
    const std::size_t offset = nb::cast<std::size_t>(chunk.attr("offset"));
    nb::object buffers = chunk.attr("buffers")();
    // In the Arrow layout, buffer 0 is the validity bitmap, buffer 1 the offsets and buffer 2 the
    // bytes.
    nb::object offsets = buffers[1], data = buffers[2];
    if (offsets.is_none()) return false;
    // With no data buffer every cell is empty, and the literal gives a valid base for zero-length
    // views.
    const char *bytes = data.is_none() ? "" : reinterpret_cast<const char *>(address_of(data));
    const std::uintptr_t base = address_of(offsets);
    for (std::size_t i = offset; i < offset + n; ++i) {
        std::int64_t begin, end;
        if (large) {
            const auto *o = reinterpret_cast<const std::int64_t *>(base);
            begin = o[i];
            end = o[i + 1];
        } else {
            const auto *o = reinterpret_cast<const std::int32_t *>(base);
            begin = o[i];
            end = o[i + 1];
        }
        out.cells.emplace_back(bytes + begin, static_cast<std::size_t>(end - begin));
    }
    // Holding the chunk keeps its buffers alive behind the views.
    out.owners.push_back(nb::borrow(chunk));
    return true;
}

// The cells of an object column (exact str only) or a pyarrow-backed string
// column; nullopt for anything else, missing values included.
std::optional<TextCells> text_cells(nb::handle series) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::module_ pd = nb::module_::import_("pandas");
    nb::object dtype = series.attr("dtype");
    TextCells out;
    if (nb::isinstance(dtype, np.attr("dtype"))) {
        // Only object columns are read this way; other numpy dtypes are refused.
        if (nb::cast<std::string>(dtype.attr("kind")) != "O") return std::nullopt;
        nb::object values = series.attr("to_numpy")();
        nb::object list = values.attr("tolist")();
        const Py_ssize_t n = PyList_Size(list.ptr());
        out.cells.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GetItem(list.ptr(), i);
            // Subclasses of str and non-str items such as None or NaN make the column ineligible.
            if (!PyUnicode_CheckExact(item)) return std::nullopt;
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(item, &size);
            // Encoding fails for texts without a UTF-8 form (lone surrogates); the error is
            // cleared and pandas handles the column.
            if (!utf8) {
                PyErr_Clear();
                return std::nullopt;
            }
            out.cells.emplace_back(utf8, static_cast<std::size_t>(size));
        }
        // The list owns the str items whose UTF-8 bytes the views point into.
        out.owners.push_back(std::move(list));
        return out;
    }
    if (!nb::isinstance(dtype, pd.attr("StringDtype"))) return std::nullopt;
    if (!nb::getattr(dtype, "storage", nb::none()).equal(nb::str("pyarrow"))) return std::nullopt;
    nb::object array = series.attr("array");
    if (!nb::hasattr(array, "__arrow_array__")) return std::nullopt;
    nb::object arrow = array.attr("__arrow_array__")();
    // A chunked array is walked chunk by chunk; a plain array is treated as one chunk.
    nb::object chunks = nb::hasattr(arrow, "chunks") ? arrow.attr("chunks") : nb::object();
    if (chunks.is_valid()) {
        for (nb::handle chunk : chunks)
            if (!append_arrow_chunk(chunk, out)) return std::nullopt;
    } else if (!append_arrow_chunk(arrow, out)) {
        return std::nullopt;
    }
    // The chunk cells must add up to exactly one cell per row of the series.
    if (out.cells.size() != nb::len(series)) return std::nullopt;
    return out;
}

}  // namespace

bool texts_in_order(nb::handle texts) {
    auto cells = text_cells(texts);
    if (!cells) return false;
    nb::gil_scoped_release release;
    return texts_non_decreasing(cells->cells);
}

std::optional<nb::object> to_datetime_direct(nb::handle texts, TimeResolutions *resolutions) {
    auto cells = text_cells(texts);
    if (!cells || cells->cells.empty()) return std::nullopt;
    const std::size_t first_size = cells->cells.front().size();
    // 19 is the length of "YYYY-MM-DD HH:MM:SS" and 10 of "YYYY-MM-DD"; the layout indexes
    // `TimeResolutions`.
    if (first_size != 19 && first_size != 10) return std::nullopt;  // not canonical
    const int layout = first_size == 19 ? 0 : 1;

    nb::module_ np = nb::module_::import_("numpy");
    nb::object dtype;
    std::int64_t per_second = 0;
    std::optional<std::int64_t> first;
    if (resolutions && resolutions->per_second[layout]) {
        dtype = resolutions->dtype[layout];
        per_second = resolutions->per_second[layout];
    } else {
        // The resolution pandas gives this layout, and its value for the
        // first text as a check of the conversion.
        nb::module_ pd = nb::module_::import_("pandas");
        // Only the first row goes through pandas, to learn the dtype it picks.
        nb::object probe = pd.attr("to_datetime")(texts.attr("iloc")[nb::slice(0, 1, 1)]);
        dtype = probe.attr("dtype");
        if (!nb::isinstance(dtype, np.attr("dtype")) ||
            nb::cast<std::string>(dtype.attr("kind")) != "M")
            return std::nullopt;
        nb::object unit = np.attr("datetime_data")(dtype);
        // Multi-unit resolutions such as datetime64[10ms] are refused.
        if (nb::cast<int>(unit[1]) != 1) return std::nullopt;
        const std::string name = nb::cast<std::string>(unit[0]);
        if (name == "s")
            per_second = 1;
        else if (name == "ms")
            per_second = 1000;
        else if (name == "us")
            per_second = 1000000;
        else if (name == "ns")
            per_second = 1000000000;
        else
            return std::nullopt;
        // Viewed as int64, the value is the count of units since the epoch.
        nb::object first_tick = probe.attr("to_numpy")().attr("view")("int64").attr("tolist")()[0];
        first = nb::cast<std::int64_t>(first_tick);
    }

    std::optional<std::vector<std::int64_t>> ticks;
    {
        nb::gil_scoped_release release;
        ticks = canonical_times_to_ticks(cells->cells, per_second);
    }
    // When probed, the native first value must equal pandas's or the result is discarded; cached
    // resolutions skip this check.
    if (!ticks || (first && ticks->front() != *first)) return std::nullopt;
    // Only a freshly probed and verified resolution is cached for later columns of the layout.
    if (resolutions && first) {
        resolutions->dtype[layout] = dtype;
        resolutions->per_second[layout] = per_second;
    }
    // The int64 buffer is filled through its data pointer, then reinterpreted as the datetime
    // dtype by `view`.
    nb::object out = np.attr("empty")(ticks->size(), "dtype"_a = "int64");
    nb::object iface = out.attr("__array_interface__");
    auto *data = reinterpret_cast<std::int64_t *>(nb::cast<std::uintptr_t>(iface["data"][0]));
    std::memcpy(data, ticks->data(), ticks->size() * sizeof(std::int64_t));
    return out.attr("view")(dtype);
}

}  // namespace kelvane
