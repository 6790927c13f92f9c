// Handles, errors, streams, arrays, vectors and memory controls.

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tcr-api-internal.h"
#include "tcr-gemm-bf16.h"
#include "tcr-gemm-int8.h"
#include "tcr-memory.h"
#include "tcr-packed-weights.h"
#include "tcr-shared-prefix.h"
#include "tessel/cpu-runtime/tcr-host.h"

namespace tessel::tcr {
namespace detail {
namespace {

struct HandlerSlot {
  std::mutex mu;
  error_handler_func fn = nullptr;
  void* data = nullptr;
  void (*dtor)(void*) = nullptr;
};

// Allocated once and never destroyed, so an error reported while static objects are being torn
// down still finds a live mutex and handler.
HandlerSlot& handler_slot() {
  static HandlerSlot* slot = new HandlerSlot();
  return *slot;
}

struct StreamImpl {
  device_type type;
  int index;
};

// Used by stream_threads when a call passes no stream. Each thread has its own copy, so
// set_default_stream affects the calling thread alone.
thread_local StreamImpl t_default_stream{gpu, 0};

// Closures pass their inputs and outputs in these, a few arrays each: kept inline they cost no
// allocation besides the vector's own.
struct VectorImpl {
  SmallVector<Node*, 6> items;
};

VectorImpl* vec_of(vector_array v) { return static_cast<VectorImpl*>(v.ctx); }

// Copies shape and dtype out of value into the fields the accessors read without locking. It has
// to run before the node is shared with another thread, and the two must not change afterwards.
void update_shape32(Node* n) {
  n->shape32.assign(n->value.shape.begin(), n->value.shape.end());
  n->dtype = n->value.dtype;
}

// Applies one pending slice update whose source has none left. Runs with n->mu and the
// source's mu held; the update record moves to done so the source's reference is dropped only
// after those locks are released.
void apply_one(Node* n, std::vector<std::unique_ptr<PendingUpdate>>& done) {
  std::unique_ptr<PendingUpdate>& p = done.emplace_back(std::move(n->pending));
  // The record owns one reference to the source, so a count of 1 below means no handle, vector or
  // other update can still reach it, and nobody can gain a reference meanwhile.
  Node* src = p->source;
  Tensor base;
  bool in_place = false;
  // Only this update holds the source: when its buffer is not shared with any other view
  // either, write into it instead of copying.
  if (src->refs.load(std::memory_order_acquire) == 1) {
    // The lowest row along axis 2 that the update touches, for 4-dimensional regions with a
    // positive step: a start of {0, 0, 7, 0} gives 7. Other regions give -1, meaning the write may
    // land anywhere.
    const int64_t first_row = p->region.start.size() == 4 && p->region.step[2] > 0 ? p->region.start[2] : -1;
    if (may_write_in_place(src->value, first_row)) {
      base = std::move(src->value);
      in_place = true;
    }
  }
  // Someone else can still read the source's buffer, and arrays are immutable to their holders, so
  // the update goes into a private copy.
  if (!in_place) base = contiguous_copy(src->value);
  // The slice is a view into base's buffer, so copying into it changes base itself, which then
  // becomes the node's value.
  copy_into(p->update, slice(base, p->region));
  n->value = std::move(base);
}

// Applies a pending slice update. Runs with n->mu held. A prompt that splices thousands of
// embeddings chains as many updates, each over the one before: the chain is walked in a loop,
// locking each source on the way down as a nested call would, then applied from the bottom up.
void apply_pending(Node* n) {
  std::vector<std::unique_ptr<PendingUpdate>> done;  // declared first: outlives the locks
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<Node*> chain{n};
  for (Node* cur = n;;) {
    Node* src = cur->pending->source;
    // The source is locked before its pending field is looked at, and the last source stays locked
    // although it has no update, because apply_one reads or moves its value. Locks are taken from
    // the newer node to the older one; any other code locking two nodes has to keep that order.
    locks.emplace_back(src->mu);
    if (!src->pending) break;
    chain.push_back(src);
    cur = src;
  }
  done.reserve(chain.size());
  // With n3 updating n2, n2 updating n1 and n1 updating a plain array, the chain is {n3, n2, n1}
  // and is applied as n1, n2, n3. Each source therefore has its final value before the next update
  // reads it.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) apply_one(*it, done);
  // Dropping a record may delete its source node, and a mutex must not be destroyed while locked.
  // The locks go first here, and the declaration order gives the same sequence when an exception
  // unwinds.
  locks.clear();
}
}  // namespace

PendingUpdate::~PendingUpdate() {
  if (source) node_decref(source);
}

void node_incref(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }

void node_decref(Node* n) {
  // A dropped chain of unapplied updates is freed in a loop, not by one nested call per link.
  while (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taking the source out of the record leaves ~PendingUpdate nothing to release, so delete does
    // not recurse. The loop then drops that reference itself and stops at the first node that is
    // still held elsewhere.
    Node* next = n->pending ? std::exchange(n->pending->source, nullptr) : nullptr;
    delete n;
    n = next;
  }
}

Node* make_node(Tensor t) {
  Node* n = new Node();
  n->value = std::move(t);
  update_shape32(n);
  return n;
}

// Records the update without touching data: the new node shows the source's dtype and shape at
// once and holds a reference to the source until the update is applied. The caller keeps its own
// reference to source.
Node* make_pending_node(Node* source, Tensor update, SliceRegion region) {
  Node* n = new Node();
  {
    std::lock_guard lock(source->mu);
    n->value.dtype = source->value.dtype;
    n->value.shape = source->value.shape;
    n->value.strides = row_strides(source->value.shape);
  }
  node_incref(source);
  n->pending = std::make_unique<PendingUpdate>();
  n->pending->source = source;
  n->pending->update = std::move(update);
  n->pending->region = std::move(region);
  update_shape32(n);
  return n;
}

// Returns a Tensor by value after applying any pending update under the node's lock. The update
// runs once; later calls find pending empty and return the stored value.
Tensor node_value(Node* n) {
  std::lock_guard lock(n->mu);
  if (n->pending) apply_pending(n);
  return n->value;
}

Tensor& node_value_locked(Node* n) {
  if (n->pending) apply_pending(n);
  return n->value;
}

Tensor writable_value(Node* n, int64_t first_row) {
  std::lock_guard lock(n->mu);
  if (n->pending) apply_pending(n);
  // The count must be 1 because the caller's handle is about to be replaced: with a second
  // reference, its holder would see the rows change. The returned tensor otherwise shares the
  // node's buffer, so writing to it writes the node.
  if (n->refs.load(std::memory_order_acquire) == 1 && may_write_in_place(n->value, first_row)) return n->value;
  return contiguous_copy(n->value);
}

void write_into_caches(const char* op, const Tensor& x, array* q, array* k_cache, array* v_cache, array* k_seen,
                       array* v_seen, int64_t kv_heads, int64_t head_dim, int64_t position,
                       const std::function<Tensor(const KvRows&)>& write) {
  const std::string name = std::string("[") + op + "] ";
  if (!k_cache || !v_cache || !k_cache->ctx || !v_cache->ctx) fail(name + "The caches are required.");
  // One node behind both handles would make the keys and the values land in the same rows.
  if (k_cache->ctx == v_cache->ctx) fail(name + "The key and value caches must be two arrays.");
  if (x.ndim() != 3) fail(name + "Writing into caches takes x of shape [B, L, ...], got " + shape_text(x.shape) + ".");
  const int64_t B = x.shape[0], L = x.shape[1];
  // A view of count rows from start along axis 2, over the full batch, heads and head size. It
  // shares the cache's buffer, so what write stores through it appears in kc and vc.
  auto rows = [&](const Tensor& cache, int64_t start, int64_t count) {
    return slice(cache, SliceRegion{{0, 0, start, 0}, {B, kv_heads, count, head_dim}, {1, 1, 1, 1}});
  };
  auto checked = [&](Tensor cache, const char* which) {
    // With L = 3 and position = 5 the cache needs a capacity of at least 8: rows 5 to 7 are
    // written and rows 0 to 7 become the seen views.
    if (cache.ndim() != 4 || cache.shape[0] != B || cache.shape[1] != kv_heads || cache.shape[3] != head_dim ||
        position < 0 || position + L > cache.shape[2])
      fail(name + "The " + which + " cache " + shape_text(cache.shape) + " has no rows [" + std::to_string(position) +
           ", " + std::to_string(position + L) + ") for " + std::to_string(kv_heads) + " heads of " +
           std::to_string(head_dim) + ".");
    return cache;
  };
  // Both caches are obtained and checked before write runs, so a bad shape in either one fails
  // before any row is changed.
  const Tensor kc = checked(writable_value(node_of(*k_cache), position), "key");
  const Tensor vc = checked(writable_value(node_of(*v_cache), position), "value");
  Tensor qt = write(KvRows{rows(kc, position, L), rows(vc, position, L)});
  // Results are stored only once write has returned. The seen views and the stored caches share
  // buffers, so as long as a seen view is alive its cache's buffer has more than one user.
  set_result(q, std::move(qt));
  set_result(k_seen, rows(kc, 0, position + L));
  set_result(v_seen, rows(vc, 0, position + L));
  set_result(k_cache, kc);
  set_result(v_cache, vc);
}

Tensor node_contiguous(Node* n) {
  std::lock_guard lock(n->mu);
  if (n->pending) apply_pending(n);
  // The contiguous copy replaces the node's value, so a pointer into it outlives the returned
  // tensor and a second call does not copy again.
  if (!n->value.row_contiguous()) n->value = contiguous_copy(n->value);
  return n->value;
}

Tensor input(array a, const char* op) {
  if (!a.ctx) fail(std::string("[") + op + "] received an empty array handle.");
  return node_value(node_of(a));
}

std::optional<Tensor> optional_input(array a, const char* op) {
  if (!a.ctx) return std::nullopt;
  return input(a, op);
}

// An empty handle leaves its field unset, while giving both a base and frequencies fails before
// any array is read, so no pending update is applied for a rejected call.
HeadInputs head_inputs(const char* op, array q_weight, array k_weight, optional_float base, array freqs) {
  HeadInputs in;
  if (base.has_value) in.base = base.value;
  if (freqs.ctx && in.base) fail(std::string("[") + op + "] Only one of base or freqs can have a value.");
  in.q_weight = optional_input(q_weight, op);
  in.k_weight = optional_input(k_weight, op);
  in.freqs = optional_input(freqs, op);
  return in;
}

// Takes over the caller's reference to n without adding one. A caller that only borrows n must
// call node_incref first, also when *res already holds n.
void set_result_node(array* res, Node* n) {
  if (res->ctx) node_decref(node_of(*res));
  res->ctx = n;
}

void set_result(array* res, Tensor t) { set_result_node(res, make_node(std::move(t))); }

void report_error(const std::string& message) {
  HandlerSlot& slot = handler_slot();
  error_handler_func fn;
  void* data;
  {
    // The handler is copied out and called without the lock, so it may itself install another
    // handler without deadlocking.
    std::lock_guard lock(slot.mu);
    fn = slot.fn;
    data = slot.data;
  }
  if (fn) fn(message.c_str(), data);
}

// With a pool of 8 threads a GPU stream gets 8 and a CPU stream 4; the lower bound of 1 matters
// for a pool of one thread, where halving would give 0.
int stream_threads(stream s) {
  const StreamImpl* impl = s.ctx ? static_cast<const StreamImpl*>(s.ctx) : &t_default_stream;
  int all = pool_threads();
  return impl->type == gpu ? all : std::max(1, all / 2);
}

}  // namespace detail

using namespace detail;

void set_error_handler(error_handler_func handler, void* data, void (*dtor)(void*)) {
  HandlerSlot& slot = handler_slot();
  void* old_data;
  void (*old_dtor)(void*);
  {
    std::lock_guard lock(slot.mu);
    old_data = slot.data;
    old_dtor = slot.dtor;
    slot.fn = handler;
    slot.data = data;
    slot.dtor = dtor;
  }
  // Runs after the lock is released, so the old data's destructor may call back into the error
  // functions.
  if (old_dtor) old_dtor(old_data);
}

int version(string* out) {
  if (!out) return 1;
  // Ends the life of the text the handle held before, and with it pointers that string_data gave
  // out for it.
  if (out->ctx) delete static_cast<std::string*>(out->ctx);
  out->ctx = new std::string("0.32.0");
  return 0;
}

string string_new() { return string{new std::string()}; }
const char* string_data(string s) { return s.ctx ? static_cast<std::string*>(s.ctx)->c_str() : nullptr; }
void string_free(string s) { delete static_cast<std::string*>(s.ctx); }

device device_new_type(device_type type, int index) {
  // Each type has the single index 0; other requests yield an empty handle, which
  // stream_new_device passes on as an empty stream.
  if ((type != cpu && type != gpu) || index != 0) return device{nullptr};
  return device{new StreamImpl{type, index}};
}
void device_free(device d) { delete static_cast<StreamImpl*>(d.ctx); }

stream stream_new_device(device d) {
  if (!d.ctx) return stream{nullptr};
  // Devices and streams share one struct, and the stream gets its own copy, so the device can be
  // freed first.
  return stream{new StreamImpl(*static_cast<StreamImpl*>(d.ctx))};
}
namespace {
// The default streams are made for every operation call: they are shared constants, and
// freeing one does nothing.
StreamImpl g_default_gpu{gpu, 0};
StreamImpl g_default_cpu{cpu, 0};
}  // namespace

stream default_gpu_stream_new() { return stream{&g_default_gpu}; }
stream default_cpu_stream_new() { return stream{&g_default_cpu}; }
void stream_free(stream s) {
  if (s.ctx != &g_default_gpu && s.ctx != &g_default_cpu) delete static_cast<StreamImpl*>(s.ctx);
}

int set_default_stream(stream s) {
  return guarded("set_default_stream", [&] {
    if (!s.ctx) fail("[set_default_stream] received an empty stream.");
    t_default_stream = *static_cast<StreamImpl*>(s.ctx);
  });
}

array array_new() { return array{nullptr}; }

int array_free(array a) {
  if (a.ctx) node_decref(node_of(a));
  return 0;
}

// Failures reach the error handler and come back as an empty handle, since there is no status to
// return. With ndim 0 the shape is empty and one element is copied.
array array_new_data(const void* data, const int* shape, int ndim, int dtype) {
  array out{nullptr};
  guarded("array", [&] {
    if (!dt_valid(dtype)) fail("[array] unknown dtype code " + std::to_string(dtype));
    Shape s(shape, shape + ndim);
    Tensor t = new_tensor(static_cast<DT>(dtype), s);
    // An array with a zero dimension has no bytes to copy, so data is not read for it.
    if (t.nbytes()) std::memcpy(t.buf->data(), data, t.nbytes());
    out.ctx = make_node(std::move(t));
  });
  return out;
}

array array_new_float(float value) {
  Tensor t = new_tensor(DT::F32, {});
  *t.ptr<float>() = value;
  return array{make_node(std::move(t))};
}

int array_set(array* dst, array src) {
  // The new reference comes before the release in set_result_node, so setting a handle to the
  // array it already holds does not delete the node. An empty src empties *dst.
  if (src.ctx) node_incref(node_of(src));
  set_result_node(dst, node_of(src));
  return 0;
}

size_t array_ndim(array a) { return a.ctx ? node_of(a)->shape32.size() : 0; }
const int* array_shape(array a) {
  if (!a.ctx || node_of(a)->shape32.empty()) return nullptr;
  // Points into the node, whose shape never changes, so it stays valid until the last reference to
  // the array goes.
  return node_of(a)->shape32.data();
}
int array_dim(array a, int axis) {
  if (!a.ctx) return 0;
  const auto& s = node_of(a)->shape32;
  // Negative axes count from the end: for shape [2, 3], axis -1 becomes 1 and gives 3. An axis
  // outside the range gives 0 rather than an error.
  int ax = axis < 0 ? axis + int(s.size()) : axis;
  return ax >= 0 && ax < int(s.size()) ? s[ax] : 0;
}
int array_dtype(array a) { return a.ctx ? static_cast<int>(node_of(a)->dtype) : static_cast<int>(float32); }
size_t array_size(array a) {
  if (!a.ctx) return 0;
  // Starting at 1 makes a 0-dimensional array count one element, while a zero dimension makes the
  // product 0.
  size_t n = 1;
  for (int d : node_of(a)->shape32) n *= size_t(d);
  return n;
}
size_t array_itemsize(array a) { return a.ctx ? dt_size(node_of(a)->dtype) : 0; }
size_t array_nbytes(array a) { return array_size(a) * array_itemsize(a); }

int array_eval(array a) {
  return guarded("eval", [&] {
    if (!a.ctx) fail("[eval] Attempting to eval an array without a primitive.");
    node_value(node_of(a));
  });
}

const uint8_t* array_data_uint8(array a) {
  if (!a.ctx) return nullptr;
  const uint8_t* p = nullptr;
  guarded("array_data", [&] {
    // The pointer stays good after t is gone because node_contiguous leaves the same buffer in the
    // node; the caller has to keep a handle to the array while using it.
    Tensor t = node_contiguous(node_of(a));
    p = t.buf ? reinterpret_cast<const uint8_t*>(t.bytes()) : nullptr;
  });
  return p;
}

// Gives write access to the handle's array without changing what other holders see: a sole owner
// gets its own buffer, otherwise *a is switched to a private copy and the other handles keep the
// old node.
uint8_t* array_writable_data(array* a) {
  if (!a || !a->ctx) return nullptr;
  uint8_t* p = nullptr;
  guarded("array_writable_data", [&] {
    Node* n = node_of(*a);
    Tensor copy;
    {
      // The lock covers only this block. set_result below may drop the last reference to n, which
      // must not happen while its mutex is held.
      std::lock_guard lock(n->mu);
      Tensor& value = node_value_locked(n);
      if (n->refs.load(std::memory_order_acquire) == 1 && may_write_in_place(value, -1)) {
        p = value.buf ? reinterpret_cast<uint8_t*>(value.bytes()) : nullptr;
        return;
      }
      copy = contiguous_copy(value);
    }
    p = copy.buf ? reinterpret_cast<uint8_t*>(copy.bytes()) : nullptr;
    set_result(a, std::move(copy));
  });
  return p;
}

vector_array vector_array_new() { return vector_array{new VectorImpl()}; }

vector_array vector_array_new_data(const array* data, size_t size) {
  vector_array v = vector_array_new();
  vector_array_append_data(v, data, size);
  return v;
}

vector_array vector_array_new_value(array value) { return vector_array_new_data(&value, 1); }

int vector_array_append_data(vector_array v, const array* data, size_t size) {
  return guarded("vector_array_append", [&] {
    if (!v.ctx) fail("[vector_array_append] received an empty vector handle.");
    // All handles are checked before the first is added, so a rejected call leaves the vector as
    // it was.
    for (size_t i = 0; i < size; ++i) {
      if (!data[i].ctx) fail("[vector_array_append] received an empty array handle.");
    }
    for (size_t i = 0; i < size; ++i) {
      node_incref(node_of(data[i]));
      vec_of(v)->items.push_back(node_of(data[i]));
    }
  });
}

int vector_array_append_value(vector_array v, array value) { return vector_array_append_data(v, &value, 1); }

size_t vector_array_size(vector_array v) { return v.ctx ? vec_of(v)->items.size() : 0; }

Node* detail::vector_item(vector_array v, size_t i) {
  if (!v.ctx || i >= vec_of(v)->items.size()) fail("[vector_array_get] index " + std::to_string(i) + " out of range.");
  return vec_of(v)->items[i];
}

int vector_array_get(array* out, vector_array v, size_t index) {
  return guarded("vector_array_get", [&] {
    if (!v.ctx || index >= vec_of(v)->items.size())
      fail("[vector_array_get] index " + std::to_string(index) + " out of range.");
    Node* n = vec_of(v)->items[index];
    // The vector keeps its own reference and *out needs another, taken before the old content of
    // *out is released.
    node_incref(n);
    set_result_node(out, n);
  });
}

int vector_array_free(vector_array v) {
  if (!v.ctx) return 0;
  for (Node* n : vec_of(v)->items) node_decref(n);
  delete vec_of(v);
  return 0;
}

int eval(vector_array v) {
  return guarded("eval", [&] {
    if (!v.ctx) return;
    // Reading each value is what applies pending updates. An error stops the loop, leaving later
    // items pending; an empty vector handle counts as success.
    for (Node* n : vec_of(v)->items) node_value(n);
  });
}

// Work runs eagerly, so starting an evaluation finishes it.
int async_eval(vector_array v) { return eval(v); }

namespace {
size_t g_memory_limit = 0;
size_t g_wired_limit = 0;
std::mutex g_limits_mu;

size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot tell, which becomes 0 here. For example, 4194304 pages of
  // 4096 bytes give 16 GiB.
  return pages > 0 && page > 0 ? size_t(pages) * size_t(page) : 0;
}

// Reads the old limit and stores the new one under one lock, so concurrent callers each get back
// the value they really replaced. previous may be null.
int swap_limit(size_t* slot, size_t* previous, size_t limit) {
  std::lock_guard lock(g_limits_mu);
  if (previous) *previous = *slot;
  *slot = limit;
  return 0;
}
}  // namespace

int get_active_memory(size_t* out) { *out = memory_active(); return 0; }
int get_peak_memory(size_t* out) { *out = memory_peak(); return 0; }
int reset_peak_memory() { memory_reset_peak(); return 0; }
int get_cache_memory(size_t* out) { *out = buffer_cache_bytes(); return 0; }
int set_cache_limit(size_t* previous, size_t limit) {
  size_t old = set_buffer_cache_limit(limit);
  if (previous) *previous = old;
  return 0;
}
int set_memory_limit(size_t* previous, size_t limit) { return swap_limit(&g_memory_limit, previous, limit); }
int set_wired_limit(size_t* previous, size_t limit) { return swap_limit(&g_wired_limit, previous, limit); }
int clear_cache() {
  // Packed weights whose weights are gone go first, so their blocks are released with the rest.
  drop_unheld_packed_weights();
  clear_buffer_cache();
  return 0;
}
int metal_is_available(bool* out) { *out = false; return 0; }

int device_info_size(const char* key, size_t* out) {
  return guarded("device_info", [&] {
    std::string k = key ? key : "";
    size_t mem = physical_memory();
    // The recommended working set is three quarters of memory, 12 GiB out of 16 GiB, and dividing
    // before multiplying keeps the product from overflowing.
    if (k == "memory_size" || k == "max_buffer_length") *out = mem;
    else if (k == "max_recommended_working_set_size") *out = mem / 4 * 3;
    else fail("[device_info] unknown key '" + k + "'");
  });
}

int worker_threads() { return pool_threads(); }

bool set_int8_prefill(bool enabled) { return detail::set_int8_prefill_enabled(enabled); }

bool set_bf16_prefill(bool enabled) { return detail::set_bf16_prefill_enabled(enabled); }

void host_parallel_for(const char* op, device_type type, int64_t n, int64_t min_chunk,
                       void (*fn)(void* ctx, int64_t begin, int64_t end), void* ctx) {
  OpTimer timer(op);
  const int all = pool_threads();
  // Applies the same split as stream_threads, but by the given device type instead of a stream.
  // The budget object must stay alive across parallel_for, which runs under it.
  ScopedThreadBudget budget(type == gpu ? all : std::max(1, all / 2));
  parallel_for(n, min_chunk, [&](int64_t begin, int64_t end) { fn(ctx, begin, end); });
}

}  // namespace tessel::tcr
