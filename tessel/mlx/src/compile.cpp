/*
 * Lets a C++ host function run as a closure of the runtime, compiles it and applies the result.
 * HostClosure boxes the function and gives the box to the runtime along with a callback and a
 * destructor. compile_shapeless consumes that closure and returns a Closure, whose apply packs the
 * inputs into a runtime vector and unpacks the outputs. When the runtime calls the host function,
 * its errors and exceptions are logged and become status 1.
 */
#include "tessel/mlx/compile.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "call.h"
#include "common/log.h"

namespace tessel::mlx {
namespace {

constexpr const char* kNoMessage = "<host function failure carried no message>";

// The boxed host function with its captured state, and the cell the runtime keeps.
struct Box {
  HostFunction fn;
};
struct PayloadCell {
  // Owned by the cell: host_closure_dtor deletes the box, then the cell.
  Box* box;
};

// Gives the callback the signature the runtime expects; the function behind it takes plain
// pointers, so the input vector is passed as its ctx.
int callback_adapter(tcr::vector_array* out, tcr::vector_array inputs, void* payload) {
  return detail::host_closure_callback(out, inputs.ctx, payload);
}

void dtor_adapter(void* payload) { detail::host_closure_dtor(payload); }

void log_compile_error(std::string message, std::string field, std::string value) {
  common::log(common::LogLevel::Error, "tessel::compile", std::move(message), {{std::move(field), std::move(value)}});
}

}  // namespace

namespace detail {

// Returns 0 with *out set, or 1 with *out untouched. The input vector stays the runtime's, and
// each element taken from it becomes an Array that the host function receives by move.
int host_closure_callback(void* output_vector, void* input_vector, void* payload) {
  auto* out = static_cast<tcr::vector_array*>(output_vector);
  tcr::vector_array in{input_vector};
  auto* cell = static_cast<PayloadCell*>(payload);
  std::vector<Array> inputs;
  size_t n = tcr::vector_array_size(in);
  for (size_t i = 0; i < n; ++i) {
    tcr::array h = tcr::array_new();
    if (tcr::vector_array_get(&h, in, i) != 0) return 1;  // inputs taken so far are released
    inputs.push_back(Array::adopt(h.ctx));
  }
  // Declared outside the try block so that the result outlives it; it is filled only if the host
  // function returns.
  std::optional<Result<std::vector<Array>>> result;
  // An exception must not unwind into the runtime that called this function, so the handlers cover
  // every thrown type. The catch-all comes last and has no text to log.
  try {
    result.emplace(cell->box->fn(std::move(inputs)));
  } catch (const std::exception& e) {
    log_compile_error("closure: host function failed abnormally", "message", e.what());
    return 1;
  } catch (const char* text) {
    log_compile_error("closure: host function failed abnormally", "message", text);
    return 1;
  } catch (const std::string& text) {
    log_compile_error("closure: host function failed abnormally", "message", text);
    return 1;
  } catch (...) {
    log_compile_error("closure: host function failed abnormally", "message", kNoMessage);
    return 1;
  }
  if (!result->ok()) {
    log_compile_error("closure: host function returned an error", "error", result->error().display());
    return 1;
  }
  std::vector<Array>& outputs = result->value();
  // Borrowed handles: outputs must stay alive until the append below has finished.
  std::vector<tcr::array> handles;
  for (const Array& a : outputs) handles.push_back(tcr::array{a.raw()});
  tcr::vector_array v = tcr::vector_array_new();
  int status = tcr::vector_array_append_data(v, handles.data(), handles.size());
  if (status != 0) {
    tcr::vector_array_free(v);
    log_compile_error("closure: appending the host outputs to the runtime vector failed", "status",
                      std::to_string(status));
    return 1;
  }
  *out = v;  // the vector holds its own references; the host's handles are released on return
  return 0;
}

// Deleting the box destroys the host function and what it captured, which may run host code. The
// cell goes last because the box is reached through it.
void host_closure_dtor(void* payload) {
  auto* cell = static_cast<PayloadCell*>(payload);
  try {
    delete cell->box;
  } catch (...) {
    common::log(common::LogLevel::Error, "tessel::ffi",
                "closure destructor failed; aborting the process to keep the failure out of the runtime");
    std::abort();
  }
  delete cell;
}

}  // namespace detail

HostClosure::HostClosure(HostFunction fn) {
  install_error_handler();
  // Ownership of both allocations passes to the runtime, which gives them back through
  // dtor_adapter.
  auto* cell = new PayloadCell{new Box{std::move(fn)}};
  handle_ = tcr::closure_new_func_payload(callback_adapter, cell, dtor_adapter).ctx;
}

HostClosure::~HostClosure() {
  if (handle_) tcr::closure_free(tcr::closure{handle_});
}

Closure::~Closure() {
  if (handle_) tcr::closure_free(tcr::closure{handle_});
}

Result<Closure> compile_shapeless(HostClosure closure) {
  install_error_handler();
  tcr::closure slot = tcr::closure_new();
  // release() takes the handle out of the HostClosure, whose destructor would otherwise free it a
  // second time. From here this function frees it, whether or not compiling succeeds.
  tcr::closure input{closure.release()};
  int status = tcr::compile(&slot, input, true);
  tcr::closure_free(input);
  auto checked = check_status(status, "compile_shapeless");
  if (!checked.ok()) {
    tcr::closure_free(slot);
    return common::fail(std::move(checked).error());
  }
  return Closure(slot.ctx);
}

// Borrows the inputs, which must not be null, and returns newly owned outputs in the runtime's
// order. The input vector is freed on each path, and the output vector either here on failure or
// by take_all.
Result<std::vector<Array>> Closure::apply(const std::vector<const Array*>& inputs) const {
  install_error_handler();
  tcr::vector_array in = tcr::vector_array_new();
  for (const Array* a : inputs) {
    if (tcr::vector_array_append_value(in, tcr::array{a->raw()}) != 0) {
      tcr::vector_array_free(in);
      (void)check_status(1, "Closure::apply");  // clears the runtime's message for this thread
      return common::fail(Error::mlx("Closure::apply: mlx_vector_array_append_value failed"));
    }
  }
  tcr::vector_array out = tcr::vector_array_new();
  int status = tcr::closure_apply(&out, tcr::closure{handle_}, in);
  tcr::vector_array_free(in);
  auto checked = check_status(status, "Closure::apply");
  if (!checked.ok()) {
    tcr::vector_array_free(out);
    return common::fail(std::move(checked).error());
  }
  return detail::take_all(out, [](size_t i) {
    return Error::mlx("Closure::apply: mlx_vector_array_get[" + std::to_string(i) + "] failed");
  });
}

}  // namespace tessel::mlx
