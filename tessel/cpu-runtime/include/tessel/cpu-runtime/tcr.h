#pragma once
// tessel's CPU tensor runtime: the C-style interface that the array binding (tessel/mlx) calls.
// Handles are opaque pointer-sized values owned by the caller. Every call that can fail returns
// a status (0 success, non-zero failure) and, on failure, hands a message to the installed error
// handler on the calling thread; the handler never ends the process.
//
// Values: arrays are immutable and share reference-counted buffers. Operations run eagerly
// except slice_update, which is applied when its result is first used (evaluated, read or
// passed to another operation): by then the caller has usually dropped the source handle, so a
// single-owner source is updated in place instead of copied.

#include <cstddef>
#include <cstdint>

namespace tessel::tcr {

struct array { void* ctx; };
struct vector_array { void* ctx; };
struct closure { void* ctx; };
struct string { void* ctx; };
struct device { void* ctx; };
// A stream selects the device of one call; GPU streams may use every worker thread, CPU
// streams fewer.
struct stream { void* ctx; };

// Element type codes.
enum dtype : int {
  bool_ = 0, uint8 = 1, uint16 = 2, uint32 = 3, uint64 = 4, int8 = 5, int16 = 6, int32 = 7, int64 = 8,
  float16 = 9, float32 = 10, float64 = 11, bfloat16 = 12, complex64 = 13,
};

enum device_type : int { cpu = 0, gpu = 1 };

struct optional_float {
  float value;
  bool has_value;
};

struct optional_int {
  int value;
  bool has_value;
};

struct optional_dtype {
  int value;  // a dtype code
  bool has_value;
};

// ---- errors and version
using error_handler_func = void (*)(const char* msg, void* data);
// Replaces the process-wide handler; dtor (may be null) is called on the previous data.
void set_error_handler(error_handler_func handler, void* data, void (*dtor)(void*));
// The API level this runtime implements, as a version text.
int version(string* out);
string string_new();
const char* string_data(string s);
void string_free(string s);

// ---- devices and streams
device device_new_type(device_type type, int index);
void device_free(device d);
stream stream_new_device(device d);
stream default_gpu_stream_new();
stream default_cpu_stream_new();
void stream_free(stream s);
// Makes the stream the calling thread's default.
int set_default_stream(stream s);

// ---- arrays
array array_new();  // empty handle: holds no array
int array_free(array a);
// Copies the bytes; shape of ndim sizes; dtype one of the codes above.
array array_new_data(const void* data, const int* shape, int ndim, int dtype);
array array_new_float(float value);  // 0-dimensional float32
// Points dst at the same array as src (no copy).
int array_set(array* dst, array src);
size_t array_ndim(array a);
const int* array_shape(array a);  // null for 0 dimensions
int array_dim(array a, int axis);
int array_dtype(array a);
size_t array_size(array a);
size_t array_itemsize(array a);
size_t array_nbytes(array a);
int array_eval(array a);
// Row-major contiguous data of an evaluated array (null for an empty handle).
const uint8_t* array_data_uint8(array a);

// ---- vectors of arrays (each element holds its own reference)
vector_array vector_array_new();
vector_array vector_array_new_data(const array* data, size_t size);
vector_array vector_array_new_value(array value);
int vector_array_append_data(vector_array v, const array* data, size_t size);
int vector_array_append_value(vector_array v, array value);
size_t vector_array_size(vector_array v);
int vector_array_get(array* out, vector_array v, size_t index);
int vector_array_free(vector_array v);
int eval(vector_array v);
int async_eval(vector_array v);

// ---- closures
// fun fills *out with a new vector of outputs and returns 0, or returns non-zero on failure.
using closure_func = int (*)(vector_array* out, vector_array inputs, void* payload);
closure closure_new();
closure closure_new_func_payload(closure_func fun, void* payload, void (*dtor)(void*));
int closure_free(closure c);  // the payload's dtor runs when the last handle goes
int closure_apply(vector_array* out, closure c, vector_array inputs);
// Compiling keeps the function as it is (no fusion); the result shares the closure.
int compile(closure* out, closure c, bool shapeless);

// ---- memory and device information
int get_active_memory(size_t* out);
int get_peak_memory(size_t* out);
int reset_peak_memory();
int get_cache_memory(size_t* out);
int set_cache_limit(size_t* previous, size_t limit);
int set_memory_limit(size_t* previous, size_t limit);
int set_wired_limit(size_t* previous, size_t limit);
int clear_cache();
int metal_is_available(bool* out);  // always false here
// Size-valued device facts: "memory_size", "max_recommended_working_set_size",
// "max_buffer_length"; an unknown key fails.
int device_info_size(const char* key, size_t* out);
// Worker threads of the pool (GPU streams use all of them).
int worker_threads();
// Host work of the layers above (codecs encoding on the host): runs fn(ctx, begin, end) for
// chunks of at least min_chunk items covering [0, n) on the pool, with the thread budget of a
// stream of that device type, timed in the profile under `op` (a name that lives for the
// process). fn must not throw.
void host_parallel_for(const char* op, device_type type, int64_t n, int64_t min_chunk,
                       void (*fn)(void* ctx, int64_t begin, int64_t end), void* ctx);

// ---- kernel switches
// Prefill's products of 16-bit rows with 4-bit affine weights in integers (rows quantized per 32
// columns to int8) rather than in f32. On by default; TESSEL_INT8_PREFILL "0", "off", "no" or
// "false" turns it off. This sets it for the process from now on and returns whether it was on
// before (its default: on).
bool set_int8_prefill(bool enabled);
// Prefill's products of bf16 rows with bf16 weights in the processor's bf16 dot products (pairs
// of exact products per f32 sum) rather than one f32 fused multiply-add per term, where the
// processor has them (AVX-512 BF16). On unless TESSEL_BF16_PREFILL says "0", "off", "no" or
// "false"; this sets it for the process from now on and returns the setting before.
bool set_bf16_prefill(bool enabled);

// ---- profiling: time per operation kind and parallel-job figures, collected while enabled
struct profile_op {
  const char* name;  // the operation's name; valid for the life of the process
  uint64_t calls;
  uint64_t nanoseconds;  // wall time inside the call, minus calls nested in it
};
struct profile_pool {
  uint64_t jobs;              // parallel jobs handed to the worker pool
  uint64_t wall_nanoseconds;  // their total wall time
  uint64_t idle_nanoseconds;  // thread time inside those jobs not spent on work (wake-up, waits, imbalance)
};
void profile_set_enabled(bool on);
void profile_reset();
// Copies up to capacity entries into out; returns how many there are.
size_t profile_ops(profile_op* out, size_t capacity);
profile_pool profile_pool_totals();

}  // namespace tessel::tcr
