-- An artifact stays immutable apart from its object-storage reference, which a later backfill
-- may fill in: the update rule compares every other column of the old and new row.

CREATE OR REPLACE FUNCTION corvaneld.allow_artifact_blob_reference_update() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  -- Nulls are kept as JSON nulls, so a null and a non-null value count as different.
  IF (to_jsonb(OLD) - 'blob_key' - 'blob_sha256' - 'blob_content_type')
     IS DISTINCT FROM
     (to_jsonb(NEW) - 'blob_key' - 'blob_sha256' - 'blob_content_type') THEN
    RAISE EXCEPTION 'repo-local append-only rows cannot be updated or deleted';
  END IF;
  RETURN NEW;
END;
$$;

DROP TRIGGER IF EXISTS artifacts_no_update ON corvaneld.artifacts;
CREATE TRIGGER artifacts_no_update
  BEFORE UPDATE ON corvaneld.artifacts
  FOR EACH ROW EXECUTE FUNCTION corvaneld.allow_artifact_blob_reference_update();

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'corvaneld_rw') THEN
    GRANT UPDATE (blob_key, blob_sha256, blob_content_type) ON corvaneld.artifacts
      TO corvaneld_rw;
  END IF;
END
$$;
