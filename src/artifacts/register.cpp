/*
 * Ties method names to the handlers of this directory and holds the one object-storage client they
 * share. Bindings hands out a table built on first use, while the setter replaces the client in a
 * static slot and the getter returns a reference to that slot.
 */
#include "artifacts/register.h"

#include <utility>

#include "artifacts/backfill.h"
#include "artifacts/content.h"
#include "artifacts/corpus_migrate.h"
#include "artifacts/corpus_reads.h"
#include "artifacts/publish.h"

namespace corvaneld::artifacts {
namespace {

// The slot is created on first use, so no static initialisation order matters. Replacing its
// content takes no lock.
std::shared_ptr<blob::Client>& blobClientSlot() {
  static std::shared_ptr<blob::Client> client;
  return client;
}

}  // namespace

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // Both publishing names lead to one handler, and only these two are entered with kFallback.
  static const toolkit::MethodTable kBindings = {
      {"artifact.publish", HandlePublishArtifact, kFallback},
      {"publish_artifact", HandlePublishArtifact, kFallback},
      {"corpus.migrate_historical_dogfood_file", HandleCorpusMigrateHistoricalDogfoodFile,
       kNoFallback},
      {"artifact.backfill_blob", HandleArtifactBackfillBlob, kNoFallback},
      {"artifact.get_content", HandleArtifactGetContent, kNoFallback},
      {"artifact.list_for_run", HandleArtifactListForRun, kNoFallback},
      {"corpus.list_historical_dogfoods", HandleCorpusListHistoricalDogfoods, kNoFallback},
      {"corpus.list_historical_dogfood_files", HandleCorpusListHistoricalDogfoodFiles, kNoFallback},
      {"corpus.fetch_historical_dogfood_file", HandleCorpusFetchHistoricalDogfoodFile, kNoFallback},
  };
  return kBindings;
}

const std::shared_ptr<blob::Client>& packageBlobClient() { return blobClientSlot(); }

void setPackageBlobClient(std::shared_ptr<blob::Client> client) {
  blobClientSlot() = std::move(client);
}

}  // namespace corvaneld::artifacts
