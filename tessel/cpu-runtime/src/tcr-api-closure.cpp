// Closures: a host function with its payload, shared by reference count. Compiling returns the
// same closure; applying calls the function with the inputs.

#include <atomic>

#include "tcr-api-internal.h"

namespace tessel::tcr {

using namespace detail;

namespace {

// Handles are bare pointers to this block. refs counts them, starting at one for the handle that
// creation returns, and the destructor hands the payload to dtor, so the payload lives exactly as
// long as the block.
struct ClosureImpl {
  std::atomic<int> refs{1};
  closure_func fun = nullptr;
  void* payload = nullptr;
  void (*dtor)(void*) = nullptr;
  ~ClosureImpl() {
    if (dtor) dtor(payload);
  }
};

ClosureImpl* impl_of(closure c) { return static_cast<ClosureImpl*>(c.ctx); }

}  // namespace

closure closure_new() { return closure{nullptr}; }

closure closure_new_func_payload(closure_func fun, void* payload, void (*dtor)(void*)) {
  auto* impl = new ClosureImpl();
  impl->fun = fun;
  impl->payload = payload;
  impl->dtor = dtor;
  return closure{impl};
}

int closure_free(closure c) {
  // The call that takes the count from 1 to 0 deletes; acquire-release ordering makes other
  // threads' earlier use of the payload visible before dtor runs.
  if (c.ctx && impl_of(c)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl_of(c);
  return 0;
}

int compile(closure* out, closure c, bool shapeless) {
  (void)shapeless;
  return guarded("compile", [&] {
    if (!c.ctx) fail("[compile] received an empty closure.");
    // Taken before *out is released, so *out may already be the last handle to this same closure.
    impl_of(c)->refs.fetch_add(1, std::memory_order_relaxed);
    closure_free(*out);
    *out = c;
  });
}

int closure_apply(vector_array* out, closure c, vector_array inputs) {
  return guarded("closure", [&] {
    if (!c.ctx || !impl_of(c)->fun) fail("[closure] attempted to apply an empty closure.");
    // Starts null so that a function failing before it made a vector leaves nothing to free. *out
    // keeps its old vector until the call has succeeded.
    vector_array produced{nullptr};
    int status = impl_of(c)->fun(&produced, inputs, impl_of(c)->payload);
    if (status != 0) {
      vector_array_free(produced);
      fail("[closure] the closure's function reported a failure (status " + std::to_string(status) + ").");
    }
    if (!produced.ctx) fail("[closure] the closure's function returned no outputs.");
    vector_array_free(*out);
    *out = produced;
  });
}

}  // namespace tessel::tcr
