#pragma once
// Handle layer shared by the API files: array nodes, status guards, error reporting.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-profile.h"
#include "tcr-small-vector.h"
#include "tcr-thread-pool.h"
#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr::detail {

struct Node;
void node_incref(Node* n);
void node_decref(Node* n);

// A slice update not yet applied (see tcr.h).
struct PendingUpdate {
  Node* source = nullptr;  // holds one reference
  Tensor update;
  SliceRegion region;
  ~PendingUpdate();
};

struct Node {
  std::atomic<int> refs{1};
  std::mutex mu;
  Tensor value;  // dtype and shape are valid even while an update is pending
  std::unique_ptr<PendingUpdate> pending;
  // Fixed at creation and read without the lock by the shape and type accessors.
  SmallVector<int, 6> shape32;
  DT dtype = DT::F32;
};

Node* make_node(Tensor t);
Node* make_pending_node(Node* source, Tensor update, SliceRegion region);

// Item i of a vector of arrays, borrowed (the vector keeps its reference); fails past its end.
Node* vector_item(vector_array v, size_t i);

// The node's value with any pending update applied (the view may be strided).
Tensor node_value(Node* n);
// The node's own value with any pending update applied, for the caller holding n->mu.
Tensor& node_value_locked(Node* n);
// The node's value as a row-contiguous tensor; the node keeps the contiguous form.
Tensor node_contiguous(Node* n);

// The value of a node its caller's handle is about to be replaced in, ready to be written from
// row first_row on (along axis 2; -1: anywhere): the node's own buffer when that handle is the
// node's only reference and may_write_in_place allows it (the write then happens in place),
// else a row-contiguous copy.
Tensor writable_value(Node* n, int64_t first_row);

// The step of the entry points that write a step's keys and values into caches: rows
// [position, position + L) of the caches [B, kv_heads, capacity, head_dim] behind k_cache and
// v_cache (their own buffers when writable_value allows, else copies) go to write, which makes
// them from x [B, L, ...] and returns q; then q, rows [0, position + L) of each written cache
// (k_seen, v_seen) and the written caches are stored. Nothing is stored on failure.
void write_into_caches(const char* op, const Tensor& x, array* q, array* k_cache, array* v_cache, array* k_seen,
                       array* v_seen, int64_t kv_heads, int64_t head_dim, int64_t position,
                       const std::function<Tensor(const KvRows&)>& write);

inline Node* node_of(array a) { return static_cast<Node*>(a.ctx); }
// The value of an input handle; an empty handle fails naming the operation.
Tensor input(array a, const char* op);
// The value of an optional input handle, or nothing when the handle is empty.
std::optional<Tensor> optional_input(array a, const char* op);

// The optional inputs of the entry points that norm and rotate query and key heads: the two
// heads' norm weights and the rotation's frequencies or base (only one of the two may be given).
struct HeadInputs {
  std::optional<Tensor> q_weight, k_weight, freqs;
  std::optional<float> base;

  const Tensor* q_norm() const { return q_weight ? &*q_weight : nullptr; }
  const Tensor* k_norm() const { return k_weight ? &*k_weight : nullptr; }
  const Tensor* rope_freqs() const { return freqs ? &*freqs : nullptr; }
};
HeadInputs head_inputs(const char* op, array q_weight, array k_weight, optional_float base, array freqs);

// Stores a fresh result into *res, releasing what it held.
void set_result(array* res, Tensor t);
void set_result_node(array* res, Node* n);

// Reports a message to the installed handler on this thread.
void report_error(const std::string& message);

int stream_threads(stream s);

// Runs body under the stream's thread budget, mapping failures to status 1.
template <class F>
int guarded(const char* op, stream s, F&& body) {
  try {
    OpTimer timer(op);
    ScopedThreadBudget budget(stream_threads(s));
    body();
    return 0;
  } catch (const std::bad_alloc&) {
    report_error(std::string("[") + op + "] failed to allocate memory");
  } catch (const std::exception& e) {
    report_error(e.what());
  }
  return 1;
}

template <class F>
int guarded(const char* op, F&& body) {
  return guarded(op, stream{nullptr}, std::forward<F>(body));
}

}  // namespace tessel::tcr::detail
