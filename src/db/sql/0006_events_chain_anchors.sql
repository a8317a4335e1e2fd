-- Event hash chain anchors: the hash columns of events, moved out of the payload where an older
-- writer kept them under the top-level key "_event_chain", and the per-repository chain head.
-- Payloads are tested with -> rather than ? so that an array payload holding the string
-- "_event_chain" is neither taken for an anchored one nor stripped of that element.

ALTER TABLE corvaneld.events ADD COLUMN IF NOT EXISTS previous_hash text;
ALTER TABLE corvaneld.events ADD COLUMN IF NOT EXISTS row_hash text;

-- Moving the anchors rewrites event rows, which the append-only trigger refuses. The trigger is
-- off only inside this file's own transaction; no other session ever sees it disabled.
ALTER TABLE corvaneld.events DISABLE TRIGGER events_no_update;

UPDATE corvaneld.events
   SET previous_hash = payload_json -> '_event_chain' ->> 'previous_hash',
       row_hash = payload_json -> '_event_chain' ->> 'row_hash'
 WHERE row_hash IS NULL
   AND payload_json -> '_event_chain' IS NOT NULL;

DO $$
DECLARE
  unanchored bigint;
BEGIN
  SELECT count(*) INTO unanchored FROM corvaneld.events WHERE row_hash IS NULL;
  IF unanchored > 0 THEN
    RAISE NOTICE 'corvaneld.events: % event rows have no row_hash', unanchored;
  END IF;
END
$$;

UPDATE corvaneld.events
   SET payload_json = payload_json - '_event_chain'
 WHERE payload_json -> '_event_chain' IS NOT NULL;

ALTER TABLE corvaneld.events ENABLE TRIGGER events_no_update;

-- The head may name an event inserted later in the same transaction, so its reference is
-- checked at commit.
CREATE TABLE IF NOT EXISTS corvaneld.repo_event_chain_heads (
  repository_id text PRIMARY KEY REFERENCES corvaneld.repositories (repository_id),
  last_event_id bigint NOT NULL,
  last_hash text NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (repository_id, last_event_id)
    REFERENCES corvaneld.events (repository_id, event_id)
    DEFERRABLE INITIALLY DEFERRED
);

INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash)
SELECT DISTINCT ON (e.repository_id) e.repository_id, e.event_id, e.row_hash
  FROM corvaneld.events e
 WHERE e.row_hash IS NOT NULL
 ORDER BY e.repository_id, e.event_id DESC
ON CONFLICT (repository_id) DO NOTHING;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'corvaneld_rw') THEN
    GRANT SELECT, INSERT, UPDATE ON corvaneld.repo_event_chain_heads TO corvaneld_rw;
    REVOKE DELETE ON corvaneld.repo_event_chain_heads FROM corvaneld_rw;
  END IF;
END
$$;
