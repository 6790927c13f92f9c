// Proof of a file against the listing: SHA-256 for large-file-storage files, else the git blob
// id (SHA-1 over "blob <size>\0" and the content).

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fd.h"
#include "common/hex.h"
#include "halyard/helpers/downloader/model_downloader.h"

namespace halyard {

// The size is not compared here: callers do that first. Downloads call this on the part file
// before the rename, failedFiles on the finished target.
DownloadResult<bool> ModelDownloader::verify(const std::filesystem::path& file, const RemoteFile& remote) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), remote.sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  if (!remote.sha256) {
    // The listed size goes in, not the size on disk. For size 12 this hashes "blob 12" plus the
    // zero byte, 8 bytes in all.
    const std::string header = "blob " + std::to_string(remote.size);
    EVP_DigestUpdate(context.get(), header.data(), header.size() + 1);  // with its closing zero byte
  }
  // Hashing in 4 MiB pieces keeps memory use flat however large the file is.
  constexpr size_t kPiece = size_t{4} << 20;
  std::vector<unsigned char> piece(kPiece);
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    // Kept apart from a mismatch: download() deletes the part file and retries only on
    // verifyFailed, so a read error leaves the bytes in place.
    if (got < 0)
      return common::fail(DownloadError{DownloadError::Kind::fileSystem,
                                        "could not read " + file.string() + ": " + std::strerror(errno), 0});
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(got));
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);

  std::string expected = remote.sha256 ? *remote.sha256 : remote.gitOID;
  // The digest is rendered in lowercase, so an uppercase listed checksum must be folded to match.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return common::hex_lower(std::span<const uint8_t>(digest, length)) == expected;
}

}  // namespace halyard
