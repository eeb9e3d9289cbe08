// The guest heap's rule written the plain way: one array of rows in address
// order, a scan of every row for each request and each free, and rows moved
// with the array on every insertion and removal. The heap's indexed table
// must give the same answers (the tests compare them call by call); the
// benchmark measures what the plain way costs.
#pragma once

#include "core/guest_space.h"
#include "kernel/guest_heap.h"

#include <cstdint>
#include <vector>

struct heap_model {
    std::vector<heap_row_view> rows;
    uint32_t next = k_guest_heap_start;
    uint64_t end = 0;

    explicit heap_model(uint64_t heap_end) : end(heap_end) { rows.reserve(k_heap_max_rows); }

    static uint64_t align_up(uint64_t v, uint32_t a) { return (v + a - 1) & ~uint64_t(a - 1); }
    static uint64_t end_of(const heap_row_view& r) { return uint64_t(r.address) + r.size; }

    uint32_t alloc(uint32_t size, uint32_t alignment) {
        if (size < 16) size = 16;
        if (alignment < 4) alignment = 4;
        int best = -1;
        for (size_t k = 0; k < rows.size(); k++) {
            const heap_row_view& r = rows[k];
            if (!r.free || r.size == 0) continue;
            const uint64_t at = align_up(r.address, alignment);
            if (at + size > end_of(r)) continue;
            if (best < 0 || r.size < rows[size_t(best)].size) best = int(k);
            if (r.size == size) break;
        }
        if (best >= 0) return take(size_t(best), size, alignment);
        const uint64_t start = align_up(next, alignment);
        if (size > end - k_guest_heap_start || start + size > 0xFFFFFFFFull || start + size > end ||
            rows.size() >= k_heap_max_rows)
            return 0;
        const uint32_t gap = uint32_t(start - next);
        uint32_t lead = 0;
        if (gap >= 16 && rows.size() + 2 <= k_heap_max_rows)
            rows.push_back({next, gap, true});
        else
            lead = gap;
        next = uint32_t(start + size);
        rows.push_back({uint32_t(start), size, false, lead});
        return uint32_t(start);
    }

    // The gap before a block that its alignment skips: a free row when it
    // has 16 bytes or more and the table room, else the block's own lead.
    uint32_t take(size_t k, uint32_t size, uint32_t alignment) {
        const uint32_t at = uint32_t(align_up(rows[k].address, alignment));
        if (at != rows[k].address) {
            const uint32_t front = at - rows[k].address;
            if (front >= 16 && rows.size() + 1 <= k_heap_max_rows) {
                rows.insert(rows.begin() + long(k), {rows[k].address, front, true});
                k++;
            } else {
                rows[k].lead = front;
            }
            rows[k].size -= front;
            rows[k].address = at;
        }
        const uint32_t back = rows[k].size - size;
        if (back >= 16 && rows.size() < k_heap_max_rows) {
            rows.insert(rows.begin() + long(k) + 1, {at + size, back, true});
            rows[k].size = size;
        }
        rows[k].free = false;
        return at;
    }

    void free(uint32_t address) {
        if (address == 0) return;
        size_t k = 0;
        while (k < rows.size() && !(rows[k].address == address && !rows[k].free)) k++;
        if (k == rows.size()) return;
        rows[k].free = true;
        rows[k].address -= rows[k].lead;
        rows[k].size += rows[k].lead;
        rows[k].lead = 0;
        if (k + 1 < rows.size() && rows[k + 1].free && rows[k + 1].address == end_of(rows[k])) {
            rows[k].size += rows[k + 1].size;
            rows.erase(rows.begin() + long(k) + 1);
        }
        if (k > 0 && rows[k - 1].free && end_of(rows[k - 1]) == rows[k].address) {
            rows[k - 1].size += rows[k].size;
            rows.erase(rows.begin() + long(k));
            k--;
        }
        if (k + 1 == rows.size() && end_of(rows[k]) == next) {
            next = rows[k].address;
            rows.pop_back();
        }
    }

    uint32_t block_size(uint32_t address) const {
        for (const heap_row_view& r : rows)
            if (!r.free && address >= r.address && address < end_of(r)) return uint32_t(end_of(r) - address);
        return 0;
    }
};

// The heap's rows as they stand now, and whether two such lists are the same.
inline std::vector<heap_row_view> heap_rows() {
    std::vector<heap_row_view> rows(k_heap_max_rows);
    rows.resize(xbox_heap_rows(rows.data(), rows.size()));
    return rows;
}

inline bool same_rows(const std::vector<heap_row_view>& a, const std::vector<heap_row_view>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].address != b[i].address || a[i].size != b[i].size || a[i].free != b[i].free || a[i].lead != b[i].lead)
            return false;
    return true;
}
