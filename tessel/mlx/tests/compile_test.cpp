/*
 * Runs host functions through compiled closures and checks results, failures and lifetime. A host
 * function is wrapped, compiled without fixed shapes and then called through apply with pointers
 * to its inputs. Failures inside it must come back as ordinary errors, with the cause itself going
 * to the log, and whatever it captured must live exactly as long as the closure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/log.h"
#include "tessel/mlx/compile.h"
#include "test_util.h"

namespace tessel::mlx {
namespace {

using namespace testing;

Result<Closure> compiled(HostFunction fn) { return compile_shapeless(HostClosure(std::move(fn))); }

TEST(Closure, AppliesTheHostFunction) {
  auto c = compiled([](std::vector<Array> in) -> Result<std::vector<Array>> {
    Array sum = TRY(ops::arith::add(in[0], in[1], Device::Gpu));
    Array prod = TRY(ops::arith::multiply(in[0], in[1], Device::Gpu));
    std::vector<Array> out;
    out.push_back(std::move(sum));
    out.push_back(std::move(prod));
    return out;
  });
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto shared = std::make_shared<Closure>(std::move(c).value());
  // The same closure runs on shape {3} and then on {1, 1}, so nothing from the first call's shape
  // may be fixed into it.
  for (int round = 0; round < 2; ++round) {  // any input shape
    Array a = f32({1, 2, 3}, {3}), b = f32({4, 5, 6}, {3});
    if (round == 1) {
      a = f32({2}, {1, 1});
      b = f32({5}, {1, 1});
    }
    auto out = shared->apply({&a, &b});
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_EQ(out->size(), 2u);
    if (round == 0) {
      EXPECT_EQ(read_as<float>((*out)[0]), (std::vector<float>{5, 7, 9}));
      EXPECT_EQ(read_as<float>((*out)[1]), (std::vector<float>{4, 10, 18}));
    } else {
      EXPECT_EQ(read_as<float>((*out)[1]), std::vector<float>{10});
    }
  }
}

TEST(Closure, HostFailuresBecomeMlxErrorsAndLogEvents) {
  struct Case {
    std::function<Result<std::vector<Array>>(std::vector<Array>)> fn;
    const char* message;
    const char* field;
    const char* value;
  };
  // Three ways to fail: a returned error, a thrown std::exception, and a thrown int that carries
  // no text and so gets a placeholder. The returned error is logged under "error" with its kind in
  // front, the thrown ones under "message".
  const Case cases[] = {
      {[](std::vector<Array>) -> Result<std::vector<Array>> { return common::fail(Error::model("bad shape")); },
       "closure: host function returned an error", "error", "model: bad shape"},
      {[](std::vector<Array>) -> Result<std::vector<Array>> { throw std::runtime_error("boom"); },
       "closure: host function failed abnormally", "message", "boom"},
      {[](std::vector<Array>) -> Result<std::vector<Array>> { throw 42; },
       "closure: host function failed abnormally", "message", "<host function failure carried no message>"},
  };
  for (const auto& c : cases) {
    auto closure = compiled(c.fn);
    ASSERT_TRUE(closure.ok());
    // Opened after compiling and anew for each case, so the single event expected below comes from
    // this apply.
    common::LogCapture capture;
    Array a = f32({1}, {1});
    auto out = closure->apply({&a, &a});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), Error::Kind::Mlx);
    // The caller sees the Mlx kind even where the host returned a model error; the original text
    // is looked for in the log event.
    EXPECT_TRUE(out.error().text().starts_with("Closure::apply: ")) << out.error().text();
    auto events = capture.find(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, common::LogLevel::Error);
    EXPECT_EQ(events[0].target, "tessel::compile");
    ASSERT_NE(events[0].field(c.field), nullptr);
    EXPECT_EQ(*events[0].field(c.field), c.value);
    // The process goes on: the closure still runs a later call's failure path the same way.
    EXPECT_FALSE(closure->apply({&a, &a}).ok());
  }
}

TEST(Closure, CapturedStateLivesUntilTheLastHandleGoes) {
  auto state = std::make_shared<int>(3);
  std::weak_ptr<int> watch = state;
  {
    auto c = compiled([state](std::vector<Array> in) -> Result<std::vector<Array>> {
      std::vector<Array> out;
      // The output shares the input's array, so the function does no arithmetic; the capture is
      // what matters here.
      out.push_back(TRY(in[0].try_clone()));
      return out;
    });
    // Leaves the closure's captured copy as the sole owner, so watch now tells whether the closure
    // still holds its function.
    state.reset();
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(watch.expired());
    auto shared = std::make_shared<Closure>(std::move(c).value());
    auto copy = shared;
    // Drops one of two shared handles; the closure, and with it the state, must stay until copy
    // goes at the end of the block.
    shared.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessel::mlx
