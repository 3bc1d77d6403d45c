// Parallel driver over the text columns of one intake.
#include "core/columns.hpp"

#include "core/label.hpp"
#include "core/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <utility>

namespace tovrik::core {

namespace {

// Moves a finished encode's maps into the column's record, whose column number slot_for already
// set; each record is filled by exactly one pool task.
void file(ColumnLabels& slot, ColumnCodes&& codes) {
    slot.label_map = std::move(codes.label_map);
    slot.reverse_map = std::move(codes.reverse_map);
}

}  // namespace

// Records go into a deque, so appending later columns never moves earlier ones while tasks still
// write through references to them; records keep submit order, which is ascending.
ColumnLabels& TextColumnEncoder::slot_for(std::uint64_t c) {
    ColumnLabels& slot = results_.emplace_back();
    slot.column = c;
    return slot;
}

template <class Encode>
void TextColumnEncoder::start(std::uint64_t c, Encode encode) {
    ColumnLabels& slot = slot_for(c);
    // Points at row 0 of column c and steps by the row stride, so the task writes only that
    // column's cells.
    const StridedOut out{&out_.at(0, c), out_.row_stride};
    // The slot is captured by reference, which the deque keeps valid; encode and out are copied
    // into the task.
    tasks_.run([&slot, encode, out] { file(slot, encode(out)); });
}

// The batch moves into the batches_ deque so the task's pointer stays valid, and batch_ starts
// empty again; the task encodes each column's slice of the shared views in turn.
void TextColumnEncoder::flush() {
    if (batch_.columns.empty()) return;
    Batch* mine = &batches_.emplace_back(std::exchange(batch_, Batch{}));
    tasks_.run([mine] {
        for (const Batch::Column& col : mine->columns) {
            file(*col.slot, label_encode(std::span<const std::string_view>(mine->views.data() + col.begin,
                                                                           col.end - col.begin),
                                         col.out));
        }
        // The Batch record itself lives until the encoder is destroyed, so only its views are
        // freed here.
        std::vector<std::string_view>().swap(mine->views);  // the views are done with
    });
}

void TextColumnEncoder::submit(std::uint64_t c, std::vector<std::string_view>&& texts, std::size_t) {
    // Columns of at most 256 texts are batched; e.g. a 100-text column takes views [begin, begin +
    // 100) of the batch.
    if (texts.size() <= k_batch_rows) {
        ColumnLabels& slot = slot_for(c);
        // A batch is flushed as soon as it reaches 16384 views and each column adds at most 256,
        // so this reservation covers it and the views never move before the task reads them.
        if (batch_.views.empty()) batch_.views.reserve(k_batch_views + k_batch_rows);
        const std::size_t begin = batch_.views.size();
        batch_.views.insert(batch_.views.end(), texts.begin(), texts.end());
        batch_.columns.push_back({&slot, StridedOut{&out_.at(0, c), out_.row_stride}, begin, batch_.views.size()});
        // The column's own views are let go now: their room, still in the
        // cache, goes to the next column's.
        std::vector<std::string_view>().swap(texts);
        if (batch_.views.size() >= k_batch_views) flush();
        return;
    }
    // A longer column gets a task of its own; the deque keeps its vector at a stable address until
    // the task moves it into label_encode.
    std::vector<std::string_view>* mine = &owned_.emplace_back(std::move(texts));
    start(c, [mine](StridedOut out) {
        return label_encode(std::move(*mine), out);  // which lets the views go
    });
}

void TextColumnEncoder::submit(std::uint64_t c, const PackedTexts& texts) {
    start(c, [texts](StridedOut out) { return label_encode(texts, out); });
}

void drop_unused(CodedTexts& column) {
    if (all_used(column)) return;
    // place[k] is text k's new index. E.g. texts [a, b, c] with used [1, 0, 1] become [a, c], and
    // codes 0 and 2 become 0 and 1.
    std::vector<std::uint32_t> place(column.texts.size());
    std::size_t kept = 0;
    for (std::size_t k = 0; k < column.texts.size(); ++k) {
        if (!column.used[k]) continue;
        place[k] = std::uint32_t(kept);
        // Compacting in place is sound because kept never passes k.
        column.texts[kept++] = column.texts[k];
    }
    column.texts.resize(kept);
    column.used.assign(kept, 1);
    for (std::uint32_t& code : column.codes) code = place[code];
}

void TextColumnEncoder::submit(std::uint64_t c, CodedTexts&& column, std::size_t) {
    CodedTexts* mine = &owned_coded_.emplace_back(std::move(column));
    start(c, [mine](StridedOut out) {
        // Only the texts some row holds are learnt: label-encode those, then
        // give every row its text's code.
        drop_unused(*mine);
        // code_of gets each kept text's code, laid out contiguously with stride 1; each row then
        // copies the code of its text.
        std::vector<double> code_of(mine->texts.size());
        ColumnCodes codes = label_encode(std::move(mine->texts), StridedOut{code_of.data(), 1});
        const std::size_t rows = mine->codes.size();
        for (std::size_t r = 0; r < rows; ++r) out.data[r * out.stride] = code_of[mine->codes[r]];
        std::vector<std::uint32_t>().swap(mine->codes);
        return codes;
    });
}

std::uint32_t* TextColumnEncoder::shared_ids(std::size_t rows) {
    SharedBatch& b = shared_batch_;
    // When the room cannot take `rows` more ids, the pending batch is flushed, which takes its ids
    // along, and fresh room of at least `rows` and the batch threshold is made.
    if (b.used + rows > b.room) {
        flush_shared();
        b.room = std::max(rows, shared_batch_cells());
        b.ids.reset(new std::uint32_t[b.room]);  // every id is written before it is read
        b.used = 0;
    }
    // pending is remembered until submit_shared claims those rows; a second call before that
    // reuses the same room.
    b.pending = rows;
    return b.ids.get() + b.used;
}

void TextColumnEncoder::submit_shared(std::uint64_t c, std::size_t) {
    SharedBatch& b = shared_batch_;
    // The column's ids are [used, used + pending) of the current room.
    b.columns.push_back({&slot_for(c), StridedOut{&out_.at(0, c), out_.row_stride}, b.used, b.used + b.pending});
    b.used += std::exchange(b.pending, 0);
    if (b.used >= shared_batch_cells()) flush_shared();
}

void TextColumnEncoder::flush_shared() {
    // Even with no columns, the unclaimed room is dropped.
    if (shared_batch_.columns.empty()) {
        shared_batch_ = SharedBatch{};
        return;
    }
    SharedBatch* mine = &shared_batches_.emplace_back(std::exchange(shared_batch_, SharedBatch{}));
    // The shared texts are sorted here, while the reader waits, only when
    // there are new ones: a wide frame meets its last new text early on.
    if (ranked_ != shared_texts_.size() || !ranks_) {
        auto fresh = std::make_shared<TextRanks>();
        run_in_pool([&] { *fresh = rank_texts(shared_texts_); });
        ranks_ = std::move(fresh);
        ranked_ = shared_texts_.size();
    }
    // The batch holds its own reference to the ranks, so a later re-ranking cannot change them
    // under it.
    mine->ranks = ranks_;
    tasks_.run([mine] {
        const TextRanks& ranks = *mine->ranks;
        // Each worker thread gets its own scratch, reused across the columns it encodes.
        tbb::enumerable_thread_specific<RankScratch> scratch;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, mine->columns.size()), [&](const auto& r) {
            RankScratch& s = scratch.local();
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                SharedBatch::Column& col = mine->columns[i];
                file(*col.slot, label_encode_ranked(ranks,
                                                    std::span<const std::uint32_t>(mine->ids.get() + col.begin,
                                                                                   col.end - col.begin),
                                                    col.out, s));
            }
        });
        mine->ids.reset();
        mine->ranks.reset();
        std::vector<SharedBatch::Column>().swap(mine->columns);
    });
}

std::vector<ColumnLabels> TextColumnEncoder::finish() {
    // wait() flushes both pending batches before waiting, so every submitted column is done here.
    wait();
    std::vector<ColumnLabels> done;
    done.reserve(results_.size());
    for (ColumnLabels& l : results_) done.push_back(std::move(l));
    results_.clear();
    return done;
}

// Columns keep the order of labels, and the maps are moved out, leaving labels' maps moved-from.
EncodingInfo make_encoding_info(std::vector<ColumnLabels>&& labels) {
    EncodingInfo info;
    info.encoded_columns.reserve(labels.size());
    info.label_maps.reserve(labels.size());
    info.reverse_maps.reserve(labels.size());
    for (ColumnLabels& l : labels) {
        info.encoded_columns.push_back(l.column);
        info.label_maps.insert_new(l.column, std::move(l.label_map));
        info.reverse_maps.insert_new(l.column, std::move(l.reverse_map));
    }
    return info;
}

}  // namespace tovrik::core
