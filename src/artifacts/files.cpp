/*
 * Turns a path inside a repository into bytes handed to a sink, or into a string for callers that
 * want the content kept. The path is made relative to the absolute root, looked at through the
 * root's descriptor, then read through that same descriptor, with the size cap applied at both
 * steps. Errors with a known errno become fixed refusals, and the optional out-parameter tells
 * apart those that share a text.
 */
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

Result<ArtifactFile> readArtifactFileTo(std::string_view root, std::string_view path,
                                        base::ByteSink& sink, size_t max_bytes,
                                        FileRefusal* refusal) {
  FileRefusal ignored = FileRefusal::kNone;
  // `why` can be written without a null test. It is reset before the first TRY, so an early return
  // leaves kNone and not the result of an earlier call.
  FileRefusal& why = refusal != nullptr ? *refusal : ignored;
  why = FileRefusal::kNone;
  auto refuse = [&](FileRefusal kind) -> Error {
    why = kind;
    switch (kind) {
      case FileRefusal::kLink:
        return linkRefusal();
      case FileRefusal::kNotRegular:
        return notRegularRefusal();
      case FileRefusal::kTooLarge:
        return tooLargeRefusal(max_bytes);
      // kDirectory comes here too: its text is that of a missing file, while `why` still says
      // kDirectory.
      default:
        return missingRefusal();
    }
  };

  ArtifactFile file;
  file.root = TRY(base::Abs(root));
  file.rel = TRY(base::Rel(file.root, path));
  file.path = base::Join(file.root, file.rel);
  auto root_fd = base::OpenRoot(file.root);
  if (!root_fd.ok()) return refuse(FileRefusal::kMissing);

  // What is there is asked first through a descriptor that cannot read, so a FIFO or a device
  // is never opened for reading.
  auto info = base::LstatBeneath(root_fd->get(), file.rel);
  if (!info.ok()) {
    return refuse(info.error().errnum() == ELOOP ? FileRefusal::kLink : FileRefusal::kMissing);
  }
  switch (info->kind) {
    case base::FileKind::kRegular:
      break;
    case base::FileKind::kDirectory:
      return refuse(FileRefusal::kDirectory);
    default:
      return refuse(FileRefusal::kNotRegular);
  }
  // A file of exactly max_bytes passes.
  if (static_cast<uint64_t>(info->size) > max_bytes) return refuse(FileRefusal::kTooLarge);

  // The read checks again on its own descriptor: the name may have been replaced meanwhile.
  auto read = base::ReadFileToBeneath(root_fd->get(), file.rel, max_bytes, sink);
  if (!read.ok()) {
    switch (read.error().errnum()) {
      case ELOOP:
        return refuse(FileRefusal::kLink);
      case EFBIG:
        return refuse(FileRefusal::kTooLarge);
      case ENOENT:
      case ENOTDIR:
        return refuse(FileRefusal::kMissing);
      case EISDIR:
        return refuse(FileRefusal::kDirectory);
      case EINVAL:
      case ENXIO:
        return refuse(FileRefusal::kNotRegular);
      default:
        // `why` stays kNone here, which marks the error as no refusal.
        return read.error();
    }
  }
  // Taken from the read and not from the earlier look, because ensureRequiredFrontMatter later
  // hands it to the rewrite to identify the file.
  file.info = *read;
  return file;
}

Result<ArtifactFile> readArtifactFile(std::string_view root, std::string_view path,
                                      size_t max_bytes, FileRefusal* refusal) {
  base::StringSink sink;
  ArtifactFile file = TRY(readArtifactFileTo(root, path, sink, max_bytes, refusal));
  file.content = std::move(sink.data);
  return file;
}

}  // namespace corvaneld::artifacts
