// Custom kernels over a CPU implementation registered by the test itself.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "tessel/mlx/metal_kernel.h"
#include "tessel/mlx/profile.h"
#include "test_util.h"

namespace tessel::mlx {
namespace {

using namespace testing;

// What an axpby launch was handed. The implementation copies it here because its outputs carry
// only the computed floats, and the test needs the launch settings too.
struct Seen {
  std::array<int, 3> grid{}, thread_group{};
  int scale = 0;
  Dtype dtype = Dtype::U8;
};
// Overwritten by each axpby launch, so a test has to look at it before starting another one.
Seen g_seen;

// sum = a + scale * b, diff = a - b over f32 inputs.
void register_axpby(const std::string& name) {
  KernelImplementation k;
  k.input_names = {"a", "b"};
  k.output_names = {"sum", "diff"};
  k.run = [](const KernelLaunch& l) {
    g_seen.grid = l.grid;
    g_seen.thread_group = l.thread_group;
    // at throws when the name is missing, so a launch of this kernel must set both the scale
    // integer and the T dtype.
    g_seen.scale = l.template_ints.at("scale");
    g_seen.dtype = l.template_dtypes.at("T");
    const auto* a = static_cast<const float*>(l.inputs[0].data);
    const auto* b = static_cast<const float*>(l.inputs[1].data);
    auto* sum = static_cast<float*>(l.outputs[0].data);
    auto* diff = static_cast<float*>(l.outputs[1].data);
    // The first input's size bounds the loop for all four buffers, so the other input and both
    // outputs must have at least as many elements.
    for (int64_t i = 0; i < l.inputs[0].size(); ++i) {
      sum[i] = a[i] + float(g_seen.scale) * b[i];
      diff[i] = a[i] - b[i];
    }
  };
  register_kernel_implementation(name, std::move(k));
}

TEST(MetalKernel, LaunchReturnsOutputsInOutputNameOrder) {
  register_axpby("test_axpby");
  // The strings for header and source can be placeholders, since the work is done by the
  // implementation registered under this name. The input and output names must match the
  // registered ones.
  ASSERT_OK_AND_MOVE(kernel, MetalKernel::create("test_axpby", "", "/* source */", {"a", "b"}, {"sum", "diff"}));
  MetalKernelInvoke invoke;
  Array a = f32({1, 2, 3, 4}, {2, 2}), b = f32({10, 20, 30, 40}, {2, 2});
  ASSERT_TRUE(invoke.add_input(a).ok());
  ASSERT_TRUE(invoke.add_input(b).ok());
  // Output shapes are added in the order of the output names: sum first, then diff.
  ASSERT_TRUE(invoke.add_output_shape({2, 2}, Dtype::F32).ok());
  ASSERT_TRUE(invoke.add_output_shape({2, 2}, Dtype::F32).ok());
  ASSERT_TRUE(invoke.set_template_dtype("T", Dtype::F32).ok());
  ASSERT_TRUE(invoke.set_template_int("scale", 3).ok());
  // Only recorded by this implementation, which walks all elements itself whatever the grid is;
  // the check is that the three sizes arrive unchanged.
  ASSERT_TRUE(invoke.set_grid(4, 2, 1).ok());
  // Two sizes are given, and the launch must see 1 for the third.
  ASSERT_TRUE(invoke.set_thread_group(32, 1).ok());
  ASSERT_TRUE(invoke.set_init_value().ok());
  ASSERT_OK_AND_MOVE(outs, kernel.apply(std::move(invoke), Device::Gpu));
  ASSERT_EQ(outs.size(), 2u);
  // With scale 3 the first sum is 1 + 3 * 10 = 31 and the first difference 1 - 10 = -9. Swapped
  // outputs would show at once.
  EXPECT_EQ(read_f32(outs[0]), (std::vector<float>{31, 62, 93, 124}));
  EXPECT_EQ(read_f32(outs[1]), (std::vector<float>{-9, -18, -27, -36}));
  EXPECT_EQ(g_seen.grid, (std::array<int, 3>{4, 2, 1}));
  EXPECT_EQ(g_seen.thread_group, (std::array<int, 3>{32, 1, 1}));
  EXPECT_EQ(g_seen.dtype, Dtype::F32);
}

TEST(MetalKernel, AFailingImplementationFailsTheLaunchWithItsText) {
  KernelImplementation k;
  k.input_names = {"x"};
  k.output_names = {"y"};
  k.run = [](const KernelLaunch&) { throw std::runtime_error("codes out of range"); };
  register_kernel_implementation("test_throwing", std::move(k));
  ASSERT_OK_AND_MOVE(kernel, MetalKernel::create("test_throwing", "", "src", {"x"}, {"y"}));
  MetalKernelInvoke invoke;
  ASSERT_TRUE(invoke.add_input(f32({1, 2}, {2})).ok());
  ASSERT_TRUE(invoke.add_output_shape({2}, Dtype::F32).ok());
  // The exception must surface as the result of apply itself, before any output is read.
  auto out = kernel.apply(std::move(invoke), Device::Cpu);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(std::string(out.error().text()).find("codes out of range"), std::string::npos) << out.error().text();
}

TEST(MetalKernel, UnknownNameFailsAsNullHandleWithTheRuntimesMessage) {
  auto k = MetalKernel::create("no_such_kernel", "", "src", {"x"}, {"y"});
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(),
            "MetalKernel::new 'no_such_kernel': kernel registration returned null handle: [metal_kernel] No CPU "
            "implementation is registered for kernel 'no_such_kernel'.");
  register_axpby("test_axpby_names");
  // The kernel name is known here but the input list lacks b, so creation must compare names and
  // not just find the kernel.
  auto wrong = MetalKernel::create("test_axpby_names", "", "src", {"a"}, {"sum", "diff"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(std::string(wrong.error().text()).find("kernel registration returned null handle: "), std::string::npos);
}

TEST(MetalKernel, NulBytesFailBeforeTheRuntime) {
  using namespace std::string_literals;
  struct Case {
    std::string name, header, source;
    std::vector<std::string> inputs;
    std::string want;
  };
  // The s suffix keeps bytes after an embedded NUL; a plain literal would be cut there and the
  // case would test nothing. It is needed on the expected text as well where that repeats the NUL.
  const Case cases[] = {
      {"k\0x"s, "", "s", {}, "MetalKernel::new: name 'k\0x' contains NUL"s},
      {"k", "h\0"s, "s", {}, "MetalKernel::new: header contains NUL"},
      {"k", "", "s\0"s, {}, "MetalKernel::new: source contains NUL"},
      {"k", "", "s", {"in\0"s}, "strings_to_vec_string: string 'in\0' contains a NUL byte"s},
  };
  for (const auto& c : cases) {
    // No kernel named "k" is registered, yet the errors speak of NUL bytes, which shows that the
    // strings are checked before the lookup.
    auto k = MetalKernel::create(c.name, c.header, c.source, c.inputs, {});
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().text(), c.want);
  }
  MetalKernelInvoke invoke;
  auto bad = invoke.set_template_int("n\0"s, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "MetalKernelInvoke::set_template_int: name 'n\0' contains NUL"s);
}

// An implementation spreads its launch over the runtime's pool; each item is done exactly once,
// and the kernel shows in the profile under its own name.
TEST(MetalKernel, ImplementationsSpreadOverThePoolAndShowInTheProfile) {
  KernelImplementation k;
  k.input_names = {"x"};
  k.output_names = {"y"};
  k.run = [](const KernelLaunch& l) {
    const auto* x = static_cast<const float*>(l.inputs[0].data);
    auto* y = static_cast<float*>(l.outputs[0].data);
    // Ranges are half open and do not overlap, so the workers can write to y without a lock. The
    // 16 is the minimum chunk.
    l.parallel_for(l.inputs[0].size(), 16, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) y[i] += 2.0f * x[i];
    });
  };
  register_kernel_implementation("test_pool_double", std::move(k));
  ASSERT_OK_AND_MOVE(kernel, MetalKernel::create("test_pool_double", "", "src", {"x"}, {"y"}));
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  // The counters are shared by the whole process, so totals left from earlier launches are cleared
  // before recording starts.
  profile::reset();
  profile::set_enabled(true);
  for (Device device : {Device::Cpu, Device::Gpu}) {
    MetalKernelInvoke invoke;
    ASSERT_TRUE(invoke.add_input(f32(x, {1000})).ok());
    ASSERT_TRUE(invoke.add_output_shape({1000}, Dtype::F32).ok());
    // The implementation adds into y, so y has to start at zero. Adding is also what exposes a bad
    // split: an item done twice reads 4 * x, a skipped one 0.
    ASSERT_TRUE(invoke.set_init_value().ok());
    ASSERT_OK_AND_MOVE(outs, kernel.apply(std::move(invoke), device));
    const auto y = read_f32(outs[0]);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], 2.0f * float(i)) << i;
  }
  profile::set_enabled(false);
  // Stays 0 if the name is absent from the profile, so a missing entry fails the check too. The
  // expected 2 is one launch per device.
  uint64_t calls = 0;
  for (const auto& op : profile::read().ops)
    if (op.name == "test_pool_double") calls = op.calls;
  EXPECT_EQ(calls, 2u);
}

// A kernel whose last input name stands for a list: out[0] = scale + the sum of every listed
// input's elements. Fewer inputs than its fixed names fail the launch; a fixed-input kernel
// still takes exactly its names.
TEST(MetalKernel, VariadicInputsTakeAnyCountPastTheFixedOnes) {
  KernelImplementation k;
  k.input_names = {"scale", "parts"};
  k.output_names = {"total"};
  k.variadic_inputs = true;
  k.run = [](const KernelLaunch& l) {
    // The fixed input comes first, and the listed ones follow from index 1 in the order they were
    // added.
    float total = *static_cast<const float*>(l.inputs[0].data);
    for (size_t i = 1; i < l.inputs.size(); ++i)
      for (int64_t e = 0; e < l.inputs[i].size(); ++e) total += static_cast<const float*>(l.inputs[i].data)[e];
    *static_cast<float*>(l.outputs[0].data) = total;
  };
  register_kernel_implementation("test_variadic_sum", std::move(k));
  ASSERT_OK_AND_MOVE(kernel, MetalKernel::create("test_variadic_sum", "", "src", {"scale", "parts"}, {"total"}));
  const std::vector<std::vector<float>> parts = {{1, 2}, {3}, {4, 5, 6}, {7}};
  struct Case {
    size_t inputs;  // the scale and then parts[0 .. inputs - 1)
    bool ok;
    float total;
  };
  // With one input the list is empty and the total is the scale, 100. Two inputs add 1 + 2 for
  // 103; five add 3 + 3 + 15 + 7 for 128.
  for (const Case& c : {Case{0, false, 0}, Case{1, true, 100}, Case{2, true, 103}, Case{5, true, 128}}) {
    MetalKernelInvoke invoke;
    if (c.inputs > 0) {
      ASSERT_TRUE(invoke.add_input(f32({100}, {1})).ok());
    }
    // Written as i + 1 < inputs because inputs - 1 would wrap around for the unsigned 0 of the
    // first case.
    for (size_t i = 0; i + 1 < c.inputs; ++i) {
      ASSERT_TRUE(invoke.add_input(f32(parts[i], {static_cast<int32_t>(parts[i].size())})).ok());
    }
    ASSERT_TRUE(invoke.add_output_shape({1}, Dtype::F32).ok());
    auto out = kernel.apply(std::move(invoke), Device::Gpu);
    ASSERT_EQ(out.ok(), c.ok) << c.inputs;
    if (c.ok) {
      EXPECT_EQ(read_f32((*out)[0]), std::vector<float>{c.total}) << c.inputs;
    } else {
      EXPECT_NE(std::string(out.error().text()).find("expects at least 1 inputs but got 0"), std::string::npos)
          << out.error().text();
    }
  }

  register_axpby("test_axpby_fixed_count");
  ASSERT_OK_AND_MOVE(fixed, MetalKernel::create("test_axpby_fixed_count", "", "src", {"a", "b"}, {"sum", "diff"}));
  MetalKernelInvoke invoke;
  // One input more than the two names. The launch must be refused before the implementation runs,
  // so scale and T need not be set.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(invoke.add_input(f32({1}, {1})).ok());
  ASSERT_TRUE(invoke.add_output_shape({1}, Dtype::F32).ok());
  ASSERT_TRUE(invoke.add_output_shape({1}, Dtype::F32).ok());
  auto extra = fixed.apply(std::move(invoke), Device::Gpu);
  ASSERT_FALSE(extra.ok());
  EXPECT_NE(std::string(extra.error().text()).find("expects 2 inputs but got 3"), std::string::npos)
      << extra.error().text();
}

// An implementation may launch another kernel while it runs; the inner launch's buffers are its
// own, so the outer launch's inputs and outputs read the same after it as before.
TEST(MetalKernel, ALaunchInsideAnImplementationLeavesTheOuterBuffersAlone) {
  KernelImplementation inner;
  inner.input_names = {"parts"};
  inner.output_names = {"total"};
  inner.variadic_inputs = true;
  inner.run = [](const KernelLaunch& l) {
    float total = 0;
    for (const KernelBuffer& b : l.inputs)
      for (int64_t e = 0; e < b.size(); ++e) total += static_cast<const float*>(b.data)[e];
    *static_cast<float*>(l.outputs[0].data) = total;
  };
  register_kernel_implementation("test_inner_sum", std::move(inner));
  // Static so that the outer implementation can use it without capturing a local: the registration
  // outlives this test body, and a captured reference would dangle.
  static std::optional<MetalKernel> inner_kernel;
  ASSERT_OK_AND_MOVE(made, MetalKernel::create("test_inner_sum", "", "src", {"parts"}, {"total"}));
  inner_kernel = std::move(made);

  KernelImplementation outer;
  outer.input_names = {"x"};
  outer.output_names = {"y"};
  outer.run = [](const KernelLaunch& l) {
    // A copy of the shape, not a reference, since a reference would change along with the buffer
    // list it is meant to check.
    const std::vector<int64_t> shape_before = l.inputs[0].shape;
    const void* data_before = l.inputs[0].data;
    MetalKernelInvoke invoke;
    // Three inputs of rank 2 against the outer launch's single input of rank 1, so a shared buffer
    // list would show in the count, the shape or the pointer.
    for (int i = 0; i < 3; ++i)
      if (!invoke.add_input(f32({1, 2, 3, 4, 5, 6}, {2, 3})).ok()) throw std::runtime_error("inner input");
    if (!invoke.add_output_shape({1}, Dtype::F32).ok()) throw std::runtime_error("inner output");
    auto got = inner_kernel->apply(std::move(invoke), Device::Gpu);
    if (!got.ok()) throw std::runtime_error("inner launch failed");
    // Failures are thrown, which makes the outer launch fail and puts the text in the assertion
    // message below.
    if (l.inputs.size() != 1 || l.inputs[0].shape != shape_before || l.inputs[0].data != data_before ||
        l.outputs.size() != 1 || l.outputs[0].size() != 4)
      throw std::runtime_error("the outer buffers changed");
    // Each inner input sums to 21, so the total is 63 and the outer outputs are 1 + 63 = 64 up to
    // 67.
    const float inner_total = read_f32((*got)[0])[0];
    for (int64_t i = 0; i < 4; ++i)
      static_cast<float*>(l.outputs[0].data)[i] = static_cast<const float*>(l.inputs[0].data)[i] + inner_total;
  };
  register_kernel_implementation("test_outer_launch", std::move(outer));
  ASSERT_OK_AND_MOVE(kernel, MetalKernel::create("test_outer_launch", "", "src", {"x"}, {"y"}));
  // The second round would reveal state that a nested launch had left behind in the first.
  for (int round = 0; round < 2; ++round) {
    MetalKernelInvoke invoke;
    ASSERT_TRUE(invoke.add_input(f32({1, 2, 3, 4}, {4})).ok());
    ASSERT_TRUE(invoke.add_output_shape({4}, Dtype::F32).ok());
    auto out = kernel.apply(std::move(invoke), Device::Gpu);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(read_f32((*out)[0]), (std::vector<float>{64, 65, 66, 67})) << round;
  }
  // Released here and not at static destruction. The outer kernel stays registered but must not be
  // launched after this, because its implementation dereferences the optional.
  inner_kernel.reset();
}

TEST(MetalKernelSlot, KeepsAFailedBuildForGood) {
  MetalKernelSlot slot("test_late_kernel", "", "src", {"a", "b"}, {"sum", "diff"});
  // Nothing is registered under this name yet, so the build that the first get triggers fails.
  auto first = slot.get();
  ASSERT_FALSE(first.ok());
  register_axpby("test_late_kernel");  // arrives too late: the slot never retries
  auto second = slot.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_EQ(second.error().kind(), Error::Kind::Mlx);

  // A new slot for the same name and arguments succeeds, so the kept failure belongs to the slot
  // and not to the name.
  MetalKernelSlot good("test_late_kernel", "", "src", {"a", "b"}, {"sum", "diff"});
  ASSERT_OK_AND_MOVE(k1, good.get());
  ASSERT_OK_AND_MOVE(k2, good.get());
  // Both calls must hand out the same kernel, so a slot builds it once.
  EXPECT_EQ(k1, k2);
}

}  // namespace
}  // namespace tessel::mlx
