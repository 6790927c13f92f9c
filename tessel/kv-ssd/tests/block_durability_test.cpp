// A block survives a power cut once it has its name: its bytes reach the disk before the rename
// that gives it the name, and the rename itself before the write is reported done. The file
// system calls are watched from inside this test program: its own fdatasync, fsync and rename
// stand in front of the C library's (which they call), so the writer's calls pass through them.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "block_container.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// One call while watching: "sync <path>" (fdatasync or fsync of the file or folder the
// descriptor names) or "rename <from> <to>".
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::atomic<bool> g_watching{false};

std::string path_of(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : "fd " + std::to_string(fd);
}

void note(std::string call) {
  if (!g_watching.load()) return;
  std::lock_guard lock(g_mutex);
  g_calls.push_back(std::move(call));
}

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  note("sync " + path_of(fd));
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  note("sync " + path_of(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
  note(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace {

TEST(BlockDurability, TheBytesAreSyncedBeforeTheRenameAndTheFolderAfterIt) {
  testkit::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path block = folder / "block.safetensors";
  tessel::kv_ssd::NamedTensors tensors;
  tessel::kv_ssd::OwnedTensor t;
  t.data.assign(4096, 7);
  t.shape = {4096};
  tensors.emplace_back("layer.0.keys", std::move(t));

  g_calls.clear();
  g_watching = true;
  auto written = tessel::kv_ssd::write_block_file(block, {{"model", "m"}}, tensors);
  g_watching = false;
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(fs::exists(block));

  // The rename of a file beside the block onto it, the file synced before, the folder after.
  size_t renamed = g_calls.size();
  std::string staged;
  for (size_t i = 0; i < g_calls.size(); ++i) {
    const std::string suffix = " " + block.string();
    if (g_calls[i].starts_with("rename ") && g_calls[i].ends_with(suffix)) {
      renamed = i;
      staged = g_calls[i].substr(7, g_calls[i].size() - 7 - suffix.size());
    }
  }
  std::string seen;
  for (const auto& call : g_calls) seen += "\n  " + call;
  ASSERT_LT(renamed, g_calls.size()) << "no rename onto the block:" << seen;
  EXPECT_EQ(fs::path(staged).parent_path(), folder) << seen;
  bool synced_before = false, folder_after = false;
  for (size_t i = 0; i < renamed; ++i) synced_before = synced_before || g_calls[i] == "sync " + staged;
  for (size_t i = renamed + 1; i < g_calls.size(); ++i) folder_after = folder_after || g_calls[i] == "sync " + folder.string();
  EXPECT_TRUE(synced_before) << "the staged file is renamed onto the block before its bytes are synced:" << seen;
  EXPECT_TRUE(folder_after) << "the folder is not synced after the rename:" << seen;
}

}  // namespace
