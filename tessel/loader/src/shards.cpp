/*
 * Finds which shard file holds each tensor and maps the shard files read-only into memory.
 * load_shard_index builds the tensor-to-shard map from the index JSON or from a lone file's
 * header. ShardSet::open reduces that map to distinct file names, while open_dir lists the folder
 * instead; both end in open_filenames, which runs ShardHandle::open for each name and gathers the
 * handles. A handle owns its mapping and unmaps it when destroyed, so spans taken from it must not
 * outlive it.
 */
#include "tessel/loader/shards.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/json_record.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"

namespace tessel::loader {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tessel_loader::shards";
constexpr size_t kMaxOpenThreads = 4;

Error loader_error(std::string text) { return Error::loader(std::move(text)); }

std::string os_error() { return std::strerror(errno); }

// A shard name must stay inside the model folder: not empty, not absolute, no "..".
bool leads_outside(const std::string& name) {
  if (name.empty()) return true;
  fs::path p(name);
  if (p.is_absolute()) return true;
  // Judged by the name's parts alone, without touching the disk: "sub/x.safetensors" and "a..b"
  // pass, while "a/../b" is refused although it would end up inside. Links are dealt with in
  // ShardHandle::open.
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// Reads exactly `length` bytes at `offset`; false with errno set (0 for a short file).
bool read_at(int fd, void* out, size_t length, off_t offset) {
  auto* p = static_cast<uint8_t*>(out);
  while (length > 0) {
    // pread may return fewer bytes than asked: if 5 of 8 arrive, the next pass asks for 3 at
    // offset + 5. An interrupting signal is not a failure, so EINTR tries again.
    ssize_t n = ::pread(fd, p, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = 0;
      return false;
    }
    p += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The single-file route reads only the header, then checks it against the file's length.
Result<ShardIndex> index_from_single_file(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(loader_error("cannot read " + path.string() + ": " + os_error()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return common::fail(loader_error("cannot read " + path.string() + ": " + os_error()));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto reject = [&](std::string why) { return common::fail(loader_error("cannot parse " + path.string() + ": " + why)); };
  auto unreadable = [&] {
    return common::fail(
        loader_error("cannot read " + path.string() + ": " + (errno ? os_error() : "unexpected end of file")));
  };
  uint8_t prefix[8] = {};
  if (size < 8) return reject("file is " + std::to_string(size) + " bytes, too short for a header");
  if (!read_at(fd.get(), prefix, 8, 0)) return unreadable();
  uint64_t n = ShardHeader::header_length(prefix).value();
  // Both limits are tested before the string is allocated, so a damaged length cannot ask for a
  // huge buffer.
  if (n > kMaxHeaderBytes) return reject("header of " + std::to_string(n) + " bytes exceeds the limit");
  if (n > size - 8) return reject("header length " + std::to_string(n) + " runs past the end of the file");
  std::string header_text(n, '\0');
  if (!read_at(fd.get(), header_text.data(), n, 8)) return unreadable();
  fd.reset();
  // The data section's length comes from the file size, so the tiling check runs although no
  // tensor data was read.
  auto header = ShardHeader::parse_json(header_text, size - 8 - n);
  if (!header) return common::fail(loader_error("cannot parse " + path.string() + ": " + header.error().message()));
  ShardIndex index;
  for (auto name : header->names()) index.weight_map.emplace(std::string(name), "model.safetensors");
  return index;
}

Result<ShardIndex> index_from_index_file(const fs::path& path) {
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(loader_error("cannot read " + path.string() + ": " + text.error().message()));
  auto parsed = common::json::read_json_object(*text);
  if (!parsed) return common::fail(loader_error("malformed " + path.string() + ": " + parsed.error().text()));
  nlohmann::ordered_json& root = *parsed;

  ShardIndex index;
  index.metadata = nullptr;
  if (auto it = root.find("metadata"); it != root.end()) index.metadata = std::move(*it);
  auto map = root.find("weight_map");
  if (map == root.end()) return common::fail(loader_error("missing 'weight_map' in " + path.string()));
  if (!map->is_object()) return common::fail(loader_error("'weight_map' is not an object in " + path.string()));

  // The entry count is tested before the loop copies any names, so an oversized map is not
  // duplicated first.
  if (map->size() > MAX_TENSORS) {
    common::log(common::LogLevel::Error, kTarget,
                "weight_map exceeds MAX_TENSORS bound \u2014 possible malformed or adversarial index",
                {{"got", std::to_string(map->size())},
                 {"max", std::to_string(MAX_TENSORS)},
                 {"file", "model.safetensors.index.json"}});
    return common::fail(loader_error("weight_map has " + std::to_string(map->size()) + " entries (max " +
                                     std::to_string(MAX_TENSORS) + ") in " + path.string()));
  }
  std::set<std::string_view> distinct;
  for (const auto& [tensor, shard] : map->items()) {
    if (!shard.is_string()) {
      return common::fail(loader_error("weight_map value for '" + tensor + "' is not a string in " + path.string()));
    }
    const auto& shard_name = shard.get_ref<const std::string&>();
    // Caught here, the error can still name the tensor. ShardHandle::open tests again, because
    // names from open_dir do not come this way.
    if (leads_outside(shard_name)) {
      return common::fail(loader_error("weight_map entry for '" + tensor + "' names shard '" + shard_name +
                                       "', which leads outside the model folder, in " + path.string()));
    }
    index.weight_map[tensor] = shard_name;
  }
  // The views point into index.weight_map, which is complete by now and stays unchanged while the
  // set is in use.
  for (const auto& [tensor, shard] : index.weight_map) distinct.insert(shard);
  if (distinct.size() > MAX_SHARDS) {
    common::log(common::LogLevel::Error, kTarget,
                "shard count exceeds MAX_SHARDS bound \u2014 possible malformed or adversarial index",
                {{"got", std::to_string(distinct.size())},
                 {"max", std::to_string(MAX_SHARDS)},
                 {"file", "model.safetensors.index.json"}});
    return common::fail(loader_error("index references " + std::to_string(distinct.size()) + " distinct shards (max " +
                                     std::to_string(MAX_SHARDS) + ") in " + path.string()));
  }
  return index;
}

// Compares whole path components, not characters: for root /m/model, /m/model/x is inside and
// /m/model-2/x is not, though its text starts the same. Both paths must already be resolved, since
// a ".." part is compared as plain text. The root itself counts as inside.
bool inside(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// Where a shard of the (canonical) model folder may really lie. A Hugging Face cache keeps each
// revision as <cache>/models--<org>--<name>/snapshots/<revision>/, whose files are links into
// the repository's blobs/ folder; for a folder at or below such a snapshot, the whole
// models--... repository folder is allowed. Anything else stays confined to the model folder.
fs::path shard_root(const fs::path& model_root) {
  // For /c/models--a--b/snapshots/r1/sub the first pass finds r1 as the parent and moves up; the
  // second finds snapshots under models--a--b and returns /c/models--a--b. Without such a pair the
  // climb ends at the filesystem root.
  for (fs::path at = model_root; at.has_relative_path(); at = at.parent_path()) {
    fs::path snapshots = at.parent_path();
    fs::path repository = snapshots.parent_path();
    if (snapshots.filename() == "snapshots" && repository.filename().string().starts_with("models--")) {
      return repository;
    }
  }
  return model_root;
}

}  // namespace

Result<ShardIndex> load_shard_index(const fs::path& model_dir) {
  auto index_path = model_dir / "model.safetensors.index.json";
  auto single_path = model_dir / "model.safetensors";
  std::error_code ec;
  // The index file wins when both are present. exists gives false on an error, such as a folder
  // that cannot be searched, so that case also ends in the not-found message.
  if (fs::exists(index_path, ec)) return index_from_index_file(index_path);
  if (fs::exists(single_path, ec)) return index_from_single_file(single_path);
  return common::fail(loader_error("neither " + index_path.string() + " nor " + single_path.string() + " found in " +
                                   model_dir.string()));
}

// Opens, checks and maps one shard. The file is opened first and the checks on it use that
// descriptor, so the file checked is the file mapped even if the path is pointed elsewhere
// meanwhile. The descriptor closes on return; the mapping stays valid without it.
Result<ShardHandle> ShardHandle::open(const fs::path& model_dir, std::string name) {
  if (leads_outside(name)) {
    return common::fail(loader_error("refusing shard name '" + name + "': it leads outside the model folder " +
                                     model_dir.string()));
  }
  fs::path path = model_dir / name;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(loader_error("cannot open " + path.string() + ": " + os_error()));
  auto refuse = [&](std::string text) { return common::fail(loader_error(std::move(text))); };

  // Symbolic links may point anywhere; what is mapped must be a file of the model folder (or of
  // its cache repository, see shard_root).
  std::error_code ec;
  // A failed canonical returns an empty path, and the next call overwrites ec, which is why
  // root.empty() is tested as well as ec.
  fs::path root = fs::canonical(model_dir, ec);
  // The link under /proc/self/fd gives the opened file's own path, with symbolic links already
  // followed.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec || root.empty() || !inside(shard_root(root), real)) {
    return refuse("refusing shard " + path.string() + ": it resolves to " + (ec ? std::string("?") : real.string()) +
                  ", outside the model folder " + model_dir.string());
  }

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return refuse("mmap failed for " + path.string() + ": " + os_error());
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    return refuse("mmap failed for " + path.string() + ": file length is too large to map");
  }
  size_t length = static_cast<size_t>(st.st_size);

  // A file cut short would fault on first touch of the missing pages; refuse it before mapping.
  if (length >= 8 && S_ISREG(st.st_mode)) {
    uint8_t prefix[8];
    if (!read_at(fd.get(), prefix, 8, 0)) return refuse("cannot open " + path.string() + ": " + (errno ? os_error() : "short read"));
    uint64_t n = ShardHeader::header_length(prefix).value();
    if (n > length - 8) {
      return refuse("refusing shard " + path.string() + ": it is " + std::to_string(length) +
                    " bytes, shorter than its header length " + std::to_string(n) + " says");
    }
  }

  const uint8_t* data = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null pointer and gives a handle
  // without bytes.
  if (length > 0) {
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) return refuse("mmap failed for " + path.string() + ": " + os_error());
    data = static_cast<const uint8_t*>(mapped);
  }
  return ShardHandle(std::move(name), std::move(path), data, length);
}

// Lets the kernel drop the pages that lie wholly within bytes; a later read brings them back from
// the file. A range that is empty or not inside this mapping is ignored.
void ShardHandle::release_pages(std::span<const uint8_t> bytes) const {
  if (bytes.empty() || bytes.data() < data_ || bytes.data() + bytes.size() > data_ + length_) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<uintptr_t>(bytes.data());
  // The start is rounded up and the end down, so pages shared with neighbouring bytes stay. With
  // 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, one page; a range smaller than a page
  // leaves nothing to drop. The mask works because page sizes are powers of two.
  const uintptr_t begin = (first + page - 1) & ~(page - 1);
  const uintptr_t end = (first + bytes.size()) & ~(page - 1);
  // Advice only: where the kernel refuses it the pages simply stay.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

ShardHandle::ShardHandle(ShardHandle&& other) noexcept
    : name_(std::move(other.name_)), path_(std::move(other.path_)), data_(other.data_), length_(other.length_) {
  // The mapping keeps its address, so spans into it stay valid after the move. Clearing other
  // keeps its destructor from unmapping what this handle now owns.
  other.data_ = nullptr;
  other.length_ = 0;
}

ShardHandle& ShardHandle::operator=(ShardHandle&& other) noexcept {
  // Self-assignment must be skipped: release() would unmap the very bytes being kept.
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

ShardHandle::~ShardHandle() { release(); }

// A null pointer means an empty file or a moved-from handle, with nothing to unmap. Clearing the
// fields makes a second call do nothing.
void ShardHandle::release() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), length_);
  data_ = nullptr;
  length_ = 0;
}

// Parses the header afresh on every call and stores nothing. The result's data spans point into
// this mapping, so they are good only while the handle keeps it.
Result<ShardHeader> ShardHandle::safetensors() const {
  auto header = ShardHeader::parse(bytes());
  if (!header) return common::fail(loader_error("cannot parse safetensors header in " + name_ + ": " + header.error().message()));
  return std::move(header).value();
}

size_t shard_open_threads(size_t file_count) { return std::min(file_count, kMaxOpenThreads); }

Result<ShardSet> ShardSet::open(const fs::path& model_dir, const ShardIndex& index) {
  std::set<std::string> distinct;
  for (const auto& [tensor, shard] : index.weight_map) distinct.insert(shard);
  return open_filenames(model_dir, std::vector<std::string>(distinct.begin(), distinct.end()));
}

Result<ShardSet> ShardSet::open_dir(const fs::path& model_dir) {
  std::error_code ec;
  fs::directory_iterator it(model_dir, ec);
  if (ec) return common::fail(loader_error("cannot read dir " + model_dir.string() + ": " + ec.message()));
  std::vector<std::string> names;
  static constexpr std::string_view kSuffix = ".safetensors";
  // increment(ec) yields the end iterator when it fails, so the error must be looked at after the
  // loop as well; otherwise a partial listing would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!common::is_valid_utf8(name)) {
      common::log(common::LogLevel::Warn, kTarget, "skipping non-UTF8 filename during shard discovery", {{"name", name}});
      continue;
    }
    if (name.size() > 11 && name.ends_with(kSuffix)) names.push_back(std::move(name));
  }
  if (ec) return common::fail(loader_error("read_dir entry in " + model_dir.string() + ": " + ec.message()));
  if (names.empty()) return common::fail(loader_error("no *.safetensors shards found in " + model_dir.string()));
  // Directory order is unspecified; sorting fixes which shard counts as first, and so which error
  // is reported when several fail.
  std::sort(names.begin(), names.end());
  if (names.size() > MAX_SHARDS) {
    common::log(common::LogLevel::Error, kTarget,
                "shard count exceeds MAX_SHARDS bound \u2014 possible malformed snapshot directory",
                {{"got", std::to_string(names.size())}, {"max", std::to_string(MAX_SHARDS)}, {"dir", model_dir.string()}});
    return common::fail(loader_error(model_dir.string() + " holds " + std::to_string(names.size()) +
                                     " *.safetensors shards (max " + std::to_string(MAX_SHARDS) + ")"));
  }
  return open_filenames(model_dir, std::move(names));
}

Result<ShardSet> ShardSet::open_filenames(const fs::path& model_dir, std::vector<std::string> names) {
  ShardSet set;
  // An empty list is not an error here: an index without tensors gives an empty set.
  if (names.empty()) return set;
  if (names.size() == 1) {
    std::string name = names.front();
    auto handle = TRY(ShardHandle::open(model_dir, name));
    set.shards.emplace(std::move(name), std::move(handle));
    return set;
  }

  // Each worker opens whole files and writes only its own result slot; the merge below runs
  // after every worker has finished.
  std::vector<std::optional<Result<ShardHandle>>> results(names.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each index to one worker, and a worker that finishes early takes the next
    // one, so a slow file does not hold up the others.
    for (size_t i = next.fetch_add(1); i < names.size(); i = next.fetch_add(1)) {
      results[i].emplace(ShardHandle::open(model_dir, names[i]));
    }
  };
  std::vector<std::thread> pool;
  std::string pool_error;
  try {
    for (size_t t = 0; t < shard_open_threads(names.size()); ++t) pool.emplace_back(worker);
  } catch (const std::system_error& e) {
    pool_error = e.what();
  }
  // Joining comes before any return: the workers use results, next and names by reference, and
  // destroying a joinable thread ends the program. If a thread could not be started, those already
  // running still work through the list.
  for (auto& thread : pool) thread.join();
  if (!pool_error.empty()) {
    return common::fail(loader_error("cannot build the shard-open worker pool: " + pool_error));
  }

  // Merging in list order makes the reported error that of the first failing name, whatever order
  // the threads finished in.
  for (size_t i = 0; i < names.size(); ++i) {
    auto& result = *results[i];
    // Returning drops every handle gathered so far and every later one: all are unmapped.
    if (!result.ok()) return common::fail(std::move(result).error());
    set.shards.emplace(names[i], std::move(result).value());
  }
  return set;
}

}  // namespace tessel::loader
