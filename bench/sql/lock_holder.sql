-- What the holder of a repository's lock is doing: samples, every few milliseconds for a while,
-- the session that holds the daemon's advisory repository lock and classifies it: executing a
-- statement ("running", with the statement's beginning), waiting for the daemon's next statement of its transaction ("waiting for
-- the daemon": the round trips and the daemon's own work between them), flushing its commit to
-- disk ("commit flush"), or waiting on some other lock; "no holder" when no session held one.
-- Run it against the daemon's database beside a road run:
--   psql -X -v seconds=20 -f bench/sql/lock_holder.sql
\if :{?seconds}
\else
\set seconds 20
\endif
SELECT set_config('bench.lock_holder_seconds', :'seconds', false) AS lock_holder_seconds \gset
CREATE TEMP TABLE lock_holder_samples (state text, wait_type text, wait_event text);
DO $$
DECLARE
  until timestamptz := clock_timestamp() +
    make_interval(secs => current_setting('bench.lock_holder_seconds')::double precision);
BEGIN
  WHILE clock_timestamp() < until LOOP
    PERFORM pg_stat_clear_snapshot();
    INSERT INTO lock_holder_samples
      SELECT a.state, a.wait_event_type,
        coalesce(a.wait_event, left(regexp_replace(a.query, '\s+', ' ', 'g'), 60))
      FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid
      WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 1668703606;
    IF NOT FOUND THEN
      INSERT INTO lock_holder_samples VALUES ('no holder', NULL, NULL);
    END IF;
    PERFORM pg_sleep(0.002);
  END LOOP;
END $$;
SELECT CASE
    WHEN wait_type = 'IO' AND wait_event IN ('WALSync', 'WALWrite', 'WALInitSync') THEN
      'commit flush'
    WHEN wait_type = 'LWLock' AND wait_event LIKE 'WAL%' THEN 'commit flush'
    WHEN state = 'no holder' THEN 'no holder'
    WHEN state LIKE 'idle in transaction%' OR wait_event = 'ClientRead' THEN 'waiting for the daemon'
    WHEN wait_type IS NULL THEN 'running ' || wait_event
    ELSE wait_type || ':' || wait_event END AS holder,
  count(*) AS samples, round(100.0 * count(*) / sum(count(*)) OVER (), 1) AS percent
FROM lock_holder_samples GROUP BY 1 ORDER BY 2 DESC;
