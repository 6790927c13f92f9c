// A cache's first rows shared with a snapshot: the cache goes on appending in place past them,
// every other write is a copy, neither side ever sees the other's later rows, and the rows past
// the shared ones go back to the system once the cache itself is gone.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tcr-api-internal.h"
#include "tcr-shared-prefix.h"
#include "tessel/cpu-runtime/tcr-ops.h"
#include "tessel/cpu-runtime/tcr.h"

namespace tcr = tessel::tcr;

namespace {

constexpr int kHeads = 2, kRows = 8, kDim = 4, kShared = 5;

struct Handler {
  Handler() {
    tcr::set_error_handler([](const char* msg, void*) { ADD_FAILURE() << msg; }, nullptr, nullptr);
  }
};

std::vector<float> cache_values(int rows) {
  std::vector<float> v(size_t(kHeads) * rows * kDim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  return v;
}

tcr::array new_cache(const std::vector<float>& values, int rows) {
  int shape[4] = {1, kHeads, rows, kDim};
  tcr::array a = tcr::array_new_data(values.data(), shape, 4, tcr::float32);
  EXPECT_EQ(tcr::array_eval(a), 0);
  return a;
}

// Rows [0, rows) of a cache's values, read through a fresh slice so the array read keeps its form.
std::vector<float> read_rows(tcr::array a, int rows, tcr::stream s) {
  int start[4] = {0, 0, 0, 0}, stop[4] = {1, kHeads, rows, kDim}, step[4] = {1, 1, 1, 1};
  tcr::array part = tcr::array_new();
  EXPECT_EQ(tcr::slice(&part, a, start, 4, stop, 4, step, 4, s), 0);
  EXPECT_EQ(tcr::array_eval(part), 0);
  const float* p = reinterpret_cast<const float*>(tcr::array_data_uint8(part));
  std::vector<float> out(p, p + tcr::array_size(part));
  tcr::array_free(part);
  return out;
}

std::vector<float> first_rows(const std::vector<float>& all, int all_rows, int rows) {
  std::vector<float> out;
  for (int h = 0; h < kHeads; ++h)
    out.insert(out.end(), all.begin() + h * all_rows * kDim, all.begin() + (h * all_rows + rows) * kDim);
  return out;
}

TEST(SharedPrefix, AppendsPastTheSharedRowsStayInPlaceAndOtherWritesCopy) {
  Handler h;
  tcr::stream s = tcr::default_cpu_stream_new();
  struct Case {
    const char* name;
    int row;             // the row written
    bool written_path;   // through the entry points' writable_value, else a slice update
    bool other_holder;   // a second handle on the cache's buffer while it is written
    bool in_place;
  };
  const Case cases[] = {
      {"slice update past the shared rows", kShared, false, false, true},
      {"slice update at the last row", kRows - 1, false, false, true},
      {"slice update inside the shared rows", kShared - 1, false, false, false},
      {"slice update past them with another holder", kShared, false, true, false},
      {"written rows past the shared rows", kShared, true, false, true},
      {"written rows inside the shared rows", 0, true, false, false},
  };
  const std::vector<float> values = cache_values(kRows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcr::array cache = new_cache(values, kRows);
    const uint8_t* buffer = tcr::array_data_uint8(cache);
    tcr::array view = tcr::array_new();
    ASSERT_EQ(tcr::share_prefix_rows(&view, cache, kShared, s), 0);
    tcr::array other = tcr::array_new();
    if (c.other_holder) {
      int start[4] = {0, 0, 0, 0}, stop[4] = {1, 1, 1, kDim}, step[4] = {1, 1, 1, 1};
      ASSERT_EQ(tcr::slice(&other, cache, start, 4, stop, 4, step, 4, s), 0);
    }

    std::vector<float> want = values;
    const float marker = -1.0f - float(c.row);
    for (int hd = 0; hd < kHeads; ++hd)
      for (int d = 0; d < kDim; ++d) want[size_t((hd * kRows + c.row) * kDim + d)] = marker;
    tcr::array written = tcr::array_new();
    if (c.written_path) {
      tessel::tcr::detail::Tensor t = tessel::tcr::detail::writable_value(tessel::tcr::detail::node_of(cache), c.row);
      for (int hd = 0; hd < kHeads; ++hd)
        for (int d = 0; d < kDim; ++d) t.ptr<float>()[(hd * kRows + c.row) * kDim + d] = marker;
      tessel::tcr::detail::set_result(&written, t);
      tcr::array_free(cache);
    } else {
      std::vector<float> row(size_t(kHeads) * kDim, marker);
      int shape[4] = {1, kHeads, 1, kDim};
      tcr::array update = tcr::array_new_data(row.data(), shape, 4, tcr::float32);
      int start[4] = {0, 0, c.row, 0}, stop[4] = {1, kHeads, c.row + 1, kDim}, step[4] = {1, 1, 1, 1};
      ASSERT_EQ(tcr::slice_update(&written, cache, update, start, 4, stop, 4, step, 4, s), 0);
      tcr::array_free(update);
      tcr::array_free(cache);  // the cache's handle moves on to the written array, as a cache's does
    }
    ASSERT_EQ(tcr::array_eval(written), 0);
    EXPECT_EQ(tcr::array_data_uint8(written) == buffer, c.in_place);
    EXPECT_EQ(read_rows(written, kRows, s), want);
    EXPECT_EQ(read_rows(view, kShared, s), first_rows(values, kRows, kShared));
    for (tcr::array a : {view, other, written}) tcr::array_free(a);
  }
  tcr::stream_free(s);
}

// A view that spans the whole buffer reads every row, so nothing writes any of them in place,
// the view's own updates included.
TEST(SharedPrefix, AViewOfEveryRowIsNeverWrittenInPlace) {
  Handler h;
  tcr::stream s = tcr::default_cpu_stream_new();
  const std::vector<float> values = cache_values(kRows);
  tcr::array cache = new_cache(values, kRows);
  tcr::array view = tcr::array_new();
  ASSERT_EQ(tcr::share_prefix_rows(&view, cache, kRows, s), 0);
  tcr::array_free(cache);
  std::vector<float> row(size_t(kHeads) * kDim, 7.0f);
  int shape[4] = {1, kHeads, 1, kDim};
  tcr::array update = tcr::array_new_data(row.data(), shape, 4, tcr::float32);
  int start[4] = {0, 0, 2, 0}, stop[4] = {1, kHeads, 3, kDim}, step[4] = {1, 1, 1, 1};
  tcr::array written = tcr::array_new();
  tcr::array keep = tcr::array_new();
  ASSERT_EQ(tcr::array_set(&keep, view), 0);
  ASSERT_EQ(tcr::slice_update(&written, view, update, start, 4, stop, 4, step, 4, s), 0);
  tcr::array_free(view);
  ASSERT_EQ(tcr::array_eval(written), 0);
  EXPECT_EQ(read_rows(keep, kRows, s), values);
  EXPECT_EQ(read_rows(written, kRows, s)[size_t(2 * kDim)], 7.0f);
  for (tcr::array a : {update, written, keep}) tcr::array_free(a);
  tcr::stream_free(s);
}

// Pages of the buffer in [from, to) that are resident.
int resident_pages(const uint8_t* from, const uint8_t* to) {
  const long page = sysconf(_SC_PAGE_SIZE);
  const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const uintptr_t b = reinterpret_cast<uintptr_t>(to) / page * page;
  if (b <= a) return 0;
  std::vector<unsigned char> in(size_t((b - a) / page));
  EXPECT_EQ(mincore(reinterpret_cast<void*>(a), b - a, in.data()), 0);
  int n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(SharedPrefix, RowsPastTheViewGoBackOnceTheCacheIsGone) {
  Handler h;
  tcr::stream s = tcr::default_cpu_stream_new();
  constexpr int kLong = 4096, kKept = 1024;  // heads of 64 KiB, of which the view reads 16
  const std::vector<float> values = cache_values(kLong);
  tcr::array cache = new_cache(values, kLong);
  const uint8_t* buffer = tcr::array_data_uint8(cache);
  const size_t head_bytes = size_t(kLong) * kDim * sizeof(float);
  tcr::array view = tcr::array_new();
  ASSERT_EQ(tcr::share_prefix_rows(&view, cache, kKept, s), 0);
  const size_t kept_bytes = size_t(kKept) * kDim * sizeof(float);
  for (int hd = 0; hd < kHeads; ++hd)
    EXPECT_GT(resident_pages(buffer + hd * head_bytes + kept_bytes, buffer + (hd + 1) * head_bytes), 0);
  tcr::array_free(cache);
  for (int hd = 0; hd < kHeads; ++hd) {
    EXPECT_EQ(resident_pages(buffer + hd * head_bytes + kept_bytes, buffer + (hd + 1) * head_bytes), 0) << hd;
    EXPECT_GT(resident_pages(buffer + hd * head_bytes, buffer + hd * head_bytes + kept_bytes), 0) << hd;
  }
  EXPECT_EQ(read_rows(view, kKept, s), first_rows(values, kLong, kKept));
  tcr::array_free(view);
  tcr::stream_free(s);
}

}  // namespace

// A snapshot's view resumed: the whole buffer comes back and takes the rows past the view's in
// place, while what any view reads stays as it was; where that cannot hold (the cache still
// appends, or a longer view reads past the rows kept) the view comes back as it is.
TEST(SharedPrefix, AResumedViewTakesTheRowsPastItsOwnInPlace) {
  Handler h;
  tcr::stream s = tcr::default_cpu_stream_new();
  constexpr int kCut = 3;
  struct Case {
    const char* name;
    bool cache_alive;    // the array the rows were shared from still appends
    bool second_handle;  // another handle on the view (a snapshot and its copy)
    bool cut;            // the view cut back to kCut rows
    bool keep_long;      // ... with the uncut view still held
    bool whole;
  };
  const Case cases[] = {
      {"the view alone", false, false, false, false, true},
      {"the view and a copy of it", false, true, false, false, true},
      {"the cache still appending", true, false, false, false, false},
      {"cut back, alone", false, false, true, false, true},
      {"cut back, the longer view held", false, false, true, true, false},
  };
  const std::vector<float> values = cache_values(kRows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcr::array cache = new_cache(values, kRows);
    const uint8_t* buffer = tcr::array_data_uint8(cache);
    tcr::array view = tcr::array_new();
    ASSERT_EQ(tcr::share_prefix_rows(&view, cache, kShared, s), 0);
    if (!c.cache_alive) tcr::array_free(cache);
    tcr::array copy = tcr::array_new();
    if (c.second_handle) {
      ASSERT_EQ(tcr::array_set(&copy, view), 0);
    }
    int rows = kShared;
    if (c.cut) {
      int start[4] = {0, 0, 0, 0}, stop[4] = {1, kHeads, kCut, kDim}, step[4] = {1, 1, 1, 1};
      tcr::array cut = tcr::array_new();
      ASSERT_EQ(tcr::slice(&cut, view, start, 4, stop, 4, step, 4, s), 0);
      if (c.keep_long) {
        ASSERT_EQ(tcr::array_set(&copy, view), 0);
      }
      tcr::array_free(view);
      view = cut;
      rows = kCut;
    }

    tcr::array whole = tcr::array_new();
    ASSERT_EQ(tcr::shared_buffer_of(&whole, view, s), 0);
    ASSERT_EQ(tcr::array_ndim(whole), 4u);
    EXPECT_EQ(tcr::array_shape(whole)[2], c.whole ? kRows : rows);
    if (c.whole) {
      // Past the view's rows it reads as a new buffer does, whatever the cache wrote there.
      std::vector<float> want = first_rows(values, kRows, rows);
      std::vector<float> got = read_rows(whole, kRows, s);
      for (int hd = 0; hd < kHeads; ++hd)
        for (int r = 0; r < kRows; ++r)
          for (int d = 0; d < kDim; ++d)
            EXPECT_EQ(got[size_t((hd * kRows + r) * kDim + d)], r < rows ? want[size_t((hd * rows + r) * kDim + d)] : 0.0f);
      std::vector<float> row(size_t(kHeads) * kDim, -9.0f);
      int shape[4] = {1, kHeads, 1, kDim};
      tcr::array update = tcr::array_new_data(row.data(), shape, 4, tcr::float32);
      int start[4] = {0, 0, rows, 0}, stop[4] = {1, kHeads, rows + 1, kDim}, step[4] = {1, 1, 1, 1};
      tcr::array written = tcr::array_new();
      ASSERT_EQ(tcr::slice_update(&written, whole, update, start, 4, stop, 4, step, 4, s), 0);
      tcr::array_free(whole);
      whole = written;
      ASSERT_EQ(tcr::array_eval(whole), 0);
      EXPECT_EQ(tcr::array_data_uint8(whole), buffer) << "written in place";
      EXPECT_EQ(read_rows(whole, rows + 1, s)[size_t(rows * kDim)], -9.0f);
      tcr::array_free(update);
    }
    EXPECT_EQ(read_rows(view, rows, s), first_rows(values, kRows, rows));
    if (c.second_handle || c.keep_long) {
      EXPECT_EQ(read_rows(copy, kShared, s), first_rows(values, kRows, kShared));
    }
    for (tcr::array a : {view, copy, whole}) tcr::array_free(a);
    if (c.cache_alive) tcr::array_free(cache);
  }
  tcr::stream_free(s);
}
