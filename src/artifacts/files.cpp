#include "artifacts/files.h"

#include <cerrno>

#include "base/format.h"
#include "base/paths.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"

namespace corvaneld::artifacts {
namespace {

Error refusal(std::string_view message) {
  return rpc::NewError(rpc::codes::kArtifactError, std::string(message));
}
Error linkRefusal() { return refusal("artifact path must not pass through a symbolic link"); }
Error missingRefusal() { return refusal("artifact file does not exist"); }
Error notRegularRefusal() { return refusal("artifact file is not a regular file"); }
Error tooLargeRefusal(size_t max_bytes) {
  return refusal(Sprintf("artifact file is larger than %d bytes", max_bytes));
}

}  // namespace

Result<ArtifactFile> readArtifactFile(std::string_view root, std::string_view path,
                                      size_t max_bytes) {
  ArtifactFile file;
  file.root = TRY(base::Abs(root));
  file.rel = TRY(base::Rel(file.root, path));
  file.path = base::Join(file.root, file.rel);
  auto root_fd = base::OpenRoot(file.root);
  if (!root_fd.ok()) return missingRefusal();

  // What is there is asked first through a descriptor that cannot read, so a FIFO or a device
  // is never opened for reading.
  auto info = base::LstatBeneath(root_fd->get(), file.rel);
  if (!info.ok()) {
    return info.error().errnum() == ELOOP ? linkRefusal() : missingRefusal();
  }
  switch (info->kind) {
    case base::FileKind::kRegular:
      break;
    case base::FileKind::kDirectory:
      return missingRefusal();
    default:
      return notRegularRefusal();
  }
  if (static_cast<uint64_t>(info->size) > max_bytes) return tooLargeRefusal(max_bytes);

  // The read checks again on its own descriptor: the name may have been replaced meanwhile.
  auto read = base::ReadFileWithInfoBeneath(root_fd->get(), file.rel, max_bytes);
  if (!read.ok()) {
    switch (read.error().errnum()) {
      case ELOOP:
        return linkRefusal();
      case EFBIG:
        return tooLargeRefusal(max_bytes);
      case ENOENT:
      case ENOTDIR:
      case EISDIR:
        return missingRefusal();
      case EINVAL:
      case ENXIO:
        return notRegularRefusal();
      default:
        return read.error();
    }
  }
  file.info = read->info;
  file.content = std::move(read->data);
  return file;
}

}  // namespace corvaneld::artifacts
