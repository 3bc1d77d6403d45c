// Label assignment for one text column: dense codes in ascending byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/state.hpp"

namespace tovrik::core {

/// Where the codes of one column go: element r lands at data[r * stride].
struct StridedOut {
    double* data;
    std::size_t stride;
};

struct ColumnCodes {
    LabelMap label_map;
    ReverseLabelMap reverse_map;
};

/// A column of texts laid out back to back, as in Arrow's utf8 and large_utf8
/// arrays: text i is data[offsets[i] .. offsets[i + 1]). The offsets are
/// non-negative and non-decreasing, and data holds at least offsets[size].
struct PackedTexts {
    const char* data;
    const void* offsets;  // size + 1 of them: std::int64_t when wide, else std::int32_t
    bool wide;
    std::size_t size;
};

/// Numbers the distinct texts of a column 0..k-1 in ascending byte order, leaving
/// "nan", "NaN" and "<NA>" without a code, and writes each row's code (NaN for
/// no code) to `out`. Must run inside the worker pool; touches no Python object.
ColumnCodes label_encode(std::span<const std::string_view> column, StridedOut out);
ColumnCodes label_encode(const PackedTexts& column, StridedOut out);
/// The same, taking the views over: they are let go (and `column` left
/// empty) once the column's distinct texts are copied out of them, before
/// those are sorted.
ColumnCodes label_encode(std::vector<std::string_view>&& column, StridedOut out);

/// The distinct texts of a list in ascending byte order, and where each
/// listed text falls among them: what the columns of a wide frame share (they
/// keep meeting the same cells) is sorted once, not once a column.
struct TextRanks {
    std::shared_ptr<TextStore> store;  // holds `bytes`: shared by the maps of the columns ranked here
    const char* bytes = nullptr;       // the distinct texts, ascending, back to back
    // Per distinct text: its SortedBlock span in `bytes`, the top bit set for
    // "nan", "NaN" and "<NA>".
    std::vector<std::uint64_t> spans;
    std::vector<std::uint32_t> rank;   // per listed text: its place among the distinct ones

    static bool span_missing(std::uint64_t s) noexcept { return (s >> 63) != 0; }
    std::size_t size() const noexcept { return spans.size(); }
};
/// Must run inside the worker pool. The distinct texts may hold under 2 GiB
/// (std::length_error).
TextRanks rank_texts(std::span<const std::string_view> texts);

/// Room one worker reuses from column to column of label_encode_ranked.
struct RankScratch {
    std::shared_ptr<TextStore> texts;  // the columns' spans, many to an allocation
    std::vector<std::uint64_t> seen;   // a bit per distinct text, all clear between columns
    std::vector<std::uint32_t> before;  // per word of seen: the bits set in the words before it
    std::vector<std::uint32_t> row_ranks, present;
    std::vector<std::uint32_t> code_of;  // per distinct text
};

/// label_encode of the column whose row r holds the listed text ids[r] of the
/// list `ranks` was made from: the same codes and maps (which view the texts
/// in `ranks`, not copies of their own).
ColumnCodes label_encode_ranked(const TextRanks& ranks, std::span<const std::uint32_t> ids, StridedOut out,
                                RankScratch& scratch);

/// The same result by sorting every row's text: slower, kept as the reference
/// that label_encode is checked against.
ColumnCodes label_encode_by_sort(std::span<const std::string_view> column, StridedOut out);

}  // namespace tovrik::core
