// A back-end table that records every slot call with its arguments, for
// tests of the code that drives a back end. Results are scripted per slot
// (a queue; 0 when it is empty); slots can be nulled, one by one or to the
// shape of the OpenGL or the Metal table. One recorder is active at a time
// (the slots are plain functions); calls may come from any thread.
#pragma once

#include "gpu/nv2a_gfx.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vlyn_test {

// Stands in for a graphics back end by filling its function table with lambdas that turn their
// arguments into numbers or text and hand them to record. That function finds the active recorder
// through a global pointer, appends a gfx_call under the lock and returns the next scripted value
// for the slot, which the lambda converts to its own return type. A test builds the recorder,
// shapes the table and scripts results, then passes table() to the code under test and reads the
// calls afterwards. The recorder has to outlive that use, since its destructor clears the pointer.
struct gfx_call {
    std::string slot;
    std::vector<double> args;  // numbers in argument order, records and arrays flattened
    std::string text;          // text arguments joined by '|'
};

class recording_gfx;
// The slots carry no context argument, so this pointer is their only way to the recorder.
inline recording_gfx* g_recording_gfx = nullptr;

class recording_gfx {
public:
    recording_gfx() {
        g_recording_gfx = this;
        fill();
    }
    // Clears the pointer whichever recorder it names, so a recorder must be gone before the next
    // one is built. A slot called after this records nothing and returns 0.
    ~recording_gfx() { g_recording_gfx = nullptr; }
    recording_gfx(const recording_gfx&) = delete;
    recording_gfx& operator=(const recording_gfx&) = delete;

    // A reference, not a copy: a later shape or drop shows through it. Those changes take no lock,
    // so make them before other threads use the table.
    const nv2a_gfx& table() const { return table_; }

    // The OpenGL table's shape: no pipeline_ms nor gpu_ms.
    void shape_gl() {
        // Only nulls slots and never refills them, so calling both shape functions on one recorder
        // leaves the slots of both lists null.
        table_.name = "opengl";
        table_.shader_language = k_nv2a_lang_glsl;
        table_.flip_y = 1;
        table_.pipeline_ms = nullptr;
        table_.gpu_ms = nullptr;
    }
    // The Metal table's shape: no vertex buffers, draw_indexed,
    // uniform_f_part nor cache_idle.
    void shape_metal() {
        table_.name = "metal";
        table_.shader_language = k_nv2a_lang_msl;
        table_.flip_y = 0;
        table_.vbuf_new = nullptr;
        table_.vbuf_free = nullptr;
        table_.vbuf_fill = nullptr;
        table_.vbuf_bind = nullptr;
        table_.draw_indexed = nullptr;
        table_.uniform_f_part = nullptr;
        table_.cache_idle = nullptr;
    }
    // Nulls one slot by name; false for a name that is no slot.
    bool drop(const std::string& slot) {
        for (int i = 0; i < k_nv2a_gfx_slots; ++i) {
            if (slot != k_nv2a_gfx_slot_names[i]) continue;
            void (*none)() = nullptr;
            // The slots have different function types, so the null is written as bytes at a
            // computed offset. This relies on the slots lying side by side in the order of the
            // name list: with 8-byte pointers, the name at index 2 is 16 bytes past
            // k_nv2a_gfx_first_slot.
            memcpy(reinterpret_cast<char*>(&table_) + k_nv2a_gfx_first_slot + size_t(i) * sizeof none, &none,
                   sizeof none);
            return true;
        }
        return false;
    }
    // The next call of slot returns value (queued in order).
    void script(const std::string& slot, double value) {
        // The name is not checked against the slot list, so a misspelt one queues a value that no
        // call takes. The value must fit the slot's return type, for example 7 for a slot that
        // returns a handle.
        std::lock_guard<std::mutex> hold(lock_);
        results_[slot].push_back(value);
    }

    // Returns a copy made under the lock, so a test can walk it while other threads still record.
    std::vector<gfx_call> calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    // The calls of one slot.
    std::vector<gfx_call> calls_of(const std::string& slot) const {
        std::vector<gfx_call> out;
        // Filters the snapshot from calls() without locking here; the mutex is not recursive, so
        // holding it around that call would deadlock.
        for (const gfx_call& c : calls())
            if (c.slot == slot) out.push_back(c);
        return out;
    }
    std::vector<std::string> slots_called() const {
        std::vector<std::string> out;
        for (const gfx_call& c : calls()) out.push_back(c.slot);
        return out;
    }

    static double record(const char* slot, std::vector<double> args, std::string text = {}) {
        recording_gfx* r = g_recording_gfx;
        // The pointer is read before the lock is taken, so threads that call slots must have
        // stopped before the recorder is destroyed.
        if (!r) return 0;
        std::lock_guard<std::mutex> hold(r->lock_);
        r->calls_.push_back({slot, std::move(args), std::move(text)});
        // One value is used up per call, also by slots that return nothing. With 5 and 6 queued,
        // three calls give 5, 6 and 0.
        std::deque<double>& queue = r->results_[slot];
        if (queue.empty()) return 0;
        const double v = queue.front();
        queue.pop_front();
        return v;
    }

private:
    // A null part is written out as "(null)", so texts({"a", nullptr}) gives "a|(null)".
    static std::string texts(std::initializer_list<const char*> parts) {
        std::string out;
        for (const char* p : parts) {
            if (!out.empty()) out += '|';
            out += p ? p : "(null)";
        }
        return out;
    }
    // Appends the same number of values whether or not the pointers are null, so positions stay
    // fixed. For vertices, which puts count first, fpv is args[1] and the offset of attribute i is
    // args[2 + i].
    static void layout(std::vector<double>& a, uint32_t fpv, const int32_t* offsets, uint32_t mask,
                       const float (*constants)[4]) {
        a.push_back(fpv);
        for (int i = 0; i < k_nv2a_attributes; ++i) a.push_back(offsets ? offsets[i] : -1);
        a.push_back(mask);
        for (int i = 0; i < k_nv2a_attributes; ++i)
            for (int k = 0; k < 4; ++k) a.push_back(constants ? constants[i][k] : 0);
    }
    // Null parameters add nothing, so the argument count shows them: tex_new records 2 numbers
    // without parameters and 9 with them.
    static std::vector<double> tex_params(std::vector<double> a, const nv2a_tex_params* p) {
        if (p)
            for (uint8_t b : {p->min_linear, p->mag_linear, p->mip_mode, p->wrap_s, p->wrap_t, p->max_aniso, p->levels})
                a.push_back(b);
        return a;
    }

    // The lambdas capture nothing, which is what lets them convert to plain function pointers.
    // Buffers meant for output, as in target_read, are left untouched; only the scripted result
    // comes back.
    void fill() {
        using u = uint32_t;
        nv2a_gfx& t = table_;
        t.name = "recording";
        t.init = [] { return int(record("init", {})); };
        t.target_new = [](u w, u h) { return u(record("target_new", {double(w), double(h)})); };
        t.target_free = [](u target) { record("target_free", {double(target)}); };
        t.target_bind = [](u target) { record("target_bind", {double(target)}); };
        t.target_texture = [](u target) { return u(record("target_texture", {double(target)})); };
        t.target_snapshot = [](u target) { return u(record("target_snapshot", {double(target)})); };
        t.target_read = [](u target, u x, u y, u w, u h, int bgra, void*) {
            return int(
                record("target_read", {double(target), double(x), double(y), double(w), double(h), double(bgra)}));
        };
        t.target_read_depth = [](u target, u w, u h, float*) {
            return int(record("target_read_depth", {double(target), double(w), double(h)}));
        };
        t.tex_new = [](u w, u h, const void*, const nv2a_tex_params* p) {
            return u(record("tex_new", tex_params({double(w), double(h)}, p)));
        };
        t.tex_free = [](u texture) { record("tex_free", {double(texture)}); };
        t.tex_read = [](u texture, u w, u h, void*) {
            return int(record("tex_read", {double(texture), double(w), double(h)}));
        };
        t.prog_new = [](const char* vs, const char* fs, const char* label) {
            return u(record("prog_new", {}, texts({vs, fs, label})));
        };
        t.prog_free = [](u program) { record("prog_free", {double(program)}); };
        t.prog_uses = [](u program, u id) { return int(record("prog_uses", {double(program), double(id)})); };
        t.prog_use = [](u program) { record("prog_use", {double(program)}); };
        t.uniform_f = [](u id, const float* v, u count) {
            std::vector<double> a = {double(id), double(count)};
            if (v && count) a.push_back(v[0]);  // the first value shows what was sent
            record("uniform_f", a);
        };
        t.uniform_i = [](u id, int32_t value) { record("uniform_i", {double(id), double(value)}); };
        t.texture = [](u unit, u texture) { record("texture", {double(unit), double(texture)}); };
        t.state = [](const nv2a_render_state* s) {
            std::vector<double> a;
            if (s) {
                // Copies 29 four-byte words, so the structure must be at least 116 bytes long. The
                // counts 29 and 27 depend on its layout and must follow any change to its fields.
                u words[29];
                memcpy(words, s, sizeof words);
                // Words are recorded as unsigned numbers, so a signed field holding -1 would
                // appear as 4294967295. The two polygon fields are read by name instead, which
                // records their values and not their bits.
                for (int i = 0; i < 27; ++i) a.push_back(words[i]);
                a.push_back(s->polygon_factor);
                a.push_back(s->polygon_units);
            }
            record("state", a);
        };
        t.state_invalidate = [] { record("state_invalidate", {}); };
        t.vertices = [](const float*, u count, u fpv, const int32_t offsets[16], u mask, const float constants[16][4]) {
            std::vector<double> a = {double(count)};
            layout(a, fpv, offsets, mask, constants);
            record("vertices", a);
        };
        t.draw = [](u primitive, u count) { record("draw", {double(primitive), double(count)}); };
        t.clear = [](u flags, const float colour[4], u stencil, const int32_t rect[4], float depth) {
            std::vector<double> a = {double(flags)};
            for (int i = 0; i < 4; ++i) a.push_back(colour ? colour[i] : 0);
            a.push_back(stencil);
            // Tells a null rect from one of four zeros. The order is flags at 0, colour at 1 to 4,
            // stencil at 5, this mark at 6, the rect at 7 to 10 and depth at 11.
            a.push_back(rect ? 1 : 0);
            for (int i = 0; i < 4; ++i) a.push_back(rect ? rect[i] : 0);
            a.push_back(depth);
            record("clear", a);
        };
        t.present = [](u target, u w, u h) { record("present", {double(target), double(w), double(h)}); };
        t.report = [] { record("report", {}); };
        t.vbuf_new = [](int streaming) { return u(record("vbuf_new", {double(streaming)})); };
        t.vbuf_free = [](u vbuf) { record("vbuf_free", {double(vbuf)}); };
        t.vbuf_fill = [](u vbuf, const void* vtx, u vlen, const void* idx, u ilen) {
            // Pointers are recorded as 1 or 0, since addresses would differ between runs; the
            // contents are not kept.
            record("vbuf_fill", {double(vbuf), vtx ? 1.0 : 0.0, double(vlen), idx ? 1.0 : 0.0, double(ilen)});
        };
        t.vbuf_bind = [](u vbuf, u fpv, const int32_t offsets[16], u mask, const float constants[16][4]) {
            std::vector<double> a = {double(vbuf)};
            layout(a, fpv, offsets, mask, constants);
            record("vbuf_bind", a);
        };
        t.draw_indexed = [](u primitive, u count, int indices32) {
            record("draw_indexed", {double(primitive), double(count), double(indices32)});
        };
        // Records the range but none of the values, unlike uniform_f, which keeps the first.
        t.uniform_f_part = [](u id, int32_t first, const float*, int32_t count) {
            return int(record("uniform_f_part", {double(id), double(first), double(count)}));
        };
        t.pipeline_ms = [] { return record("pipeline_ms", {}); };
        t.cache_open = [](const char* folder, const char* tag) { record("cache_open", {}, texts({folder, tag})); };
        t.cache_idle = [](double budget) { return int(record("cache_idle", {budget})); };
        t.target_smaa = [](u target) { return u(record("target_smaa", {double(target)})); };
        t.samples_max = [] { return u(record("samples_max", {})); };
        t.samples = [](u wanted) { return u(record("samples", {double(wanted)})); };
        t.zrev = [](int on) { return int(record("zrev", {double(on)})); };
        t.gpu_ms = [](double* busy, double* waited) {
            // A single scripted value fills both outputs, so a test cannot give busy and waited
            // different times.
            const double v = record("gpu_ms", {});
            if (busy) *busy = v;
            if (waited) *waited = v;
        };
        t.tex_new_dxt = [](u w, u h, u kind, const void*, const nv2a_tex_params* p) {
            return u(record("tex_new_dxt", tex_params({double(w), double(h), double(kind)}, p)));
        };
    }

    nv2a_gfx table_{};
    // Guards calls_ and results_, not table_; mutable so that the const readers can take it.
    mutable std::mutex lock_;
    std::vector<gfx_call> calls_;
    std::map<std::string, std::deque<double>> results_;
};

}  // namespace vlyn_test
