-- Copies of artifacts in object storage, and the bucket claimed by each repository.

ALTER TABLE corvaneld.artifacts ADD COLUMN IF NOT EXISTS blob_key text;
ALTER TABLE corvaneld.artifacts ADD COLUMN IF NOT EXISTS blob_sha256 text;
ALTER TABLE corvaneld.artifacts ADD COLUMN IF NOT EXISTS blob_content_type text;

CREATE INDEX IF NOT EXISTS idx_artifacts_blob_key
  ON corvaneld.artifacts (blob_key)
  WHERE blob_key IS NOT NULL;

ALTER TABLE corvaneld.repositories ADD COLUMN IF NOT EXISTS blob_bucket text;
ALTER TABLE corvaneld.repositories ADD COLUMN IF NOT EXISTS blob_created_at timestamptz;

-- Two repositories never share a bucket; any number may have none.
CREATE UNIQUE INDEX IF NOT EXISTS uq_repositories_blob_bucket
  ON corvaneld.repositories (blob_bucket)
  WHERE blob_bucket IS NOT NULL;
