-- The cascade of a cancel, level by level, in one statement: the jobs that the cancel of job $2
-- of run $4 of repository $1 cancels after it, each level's in the order they are canceled, down
-- to level $3 (1 without the cascade: the level the refusal names; 2147483647 with it).
--
-- To run it by hand: PREPARE walk (text, text, integer, text) AS <this file>; then
-- EXECUTE walk ('repo_id', 'job_id', 2147483647, 'run_id'); with the settings the daemon reads
-- it under (enable_seqscan, enable_sort and enable_material off, jit off).
--
-- A step of the walk takes one level, the jobs canceled last (level 0 is job $2 alone), and
-- finds the next: the blocked jobs that wait on the level's jobs (their dependents) and whose
-- every upstream job that has not ended (completed or canceled) is now canceled. Within a level
-- the jobs come in the order they are found: the dependents of one job in workflow job id and
-- job id order (bytes), a dependent found where the last of its upstream jobs in that order is.
--
-- What a step learns of a dependent, later steps keep in a memo, a JSON object by job id
-- (`fresh`, rebuilt each step, folded into `pend` once it holds more than 64 entries, so that a
-- step rebuilds only what changed lately). So:
--  - each job of a level has its dependents looked up once: each dependency row is read once
--    from its upstream end;
--  - a dependent met the first time has its row read once and, if it is blocked, its dependency
--    rows once: each dependency row is read once from its dependent's end. One that still waits
--    for other jobs is carried in the memo with how many; met again it is counted down there,
--    and its row read once more only to cancel it;
--  - an upstream job of a dependent met the first time is known from the level or the memo, or
--    else its row is looked up, once a step however many of the step's dependents wait on it:
--    at most once for each dependency row that names it. Once one of a dependent's upstream
--    jobs is found open and not blocked, its others are left unread; where many are left to
--    look up, the run's ended jobs are read in one pass first, if there are not many more;
--  - a dependent that waits on a job that is open and not blocked, on one the memo knows can
--    never be canceled, or on a dependent met in the same step that can never be, is never
--    canceled nor walked past, nothing behind it read; it is remembered (-1) only where another
--    of its upstream jobs may still be canceled, so that meeting it again reads nothing.
-- So a dependency row is read at most twice, and a job's row at most twice and once more
-- for each dependency row that names it, whatever the fan-in, fan-out and depth; no job's own
-- upstream jobs are read unless it is met as a dependent.
--
-- Every lookup is a subquery of its own per id (OFFSET 0 keeps it one), never a join the planner
-- may turn into a scan of the repository, in a form only the index meant for it can serve without
-- a sort: a range on the column that index leads with after the repository (`>= id AND <= id`,
-- the same rows as `= id`, but never folded into a constant the way an equality is) and the rows
-- in that index's order. Dependents by upstream job go through idx_job_dependencies_upstream,
-- dependency rows by dependent and jobs by id through their primary keys. Another index that
-- leads with the repository would read the repository's entries for each id and hand them in
-- another order, so the planner never takes it, whatever the statistics say. Sets of this step
-- (the level, the states looked up) are JSON objects by job id, so that nothing is joined to a
-- set the planner cannot size.
--
-- Without the kept index idx_job_dependencies_upstream the walk takes no step (a lookup of
-- dependents by id would read the repository's dependency rows for each id, and even one pass
-- over them grows with the repository's past). It stops too once what it carries in the memo,
-- summed over its steps, passes 65,536 entries and 64 for each dependent it has met: a memo that
-- stays large over many levels (dependents that wait, level after level, for a blocked job the
-- cascade never reaches) would cost more to carry than the jobs it saves reading. Where it stops
-- early, the one row of depth -1 says so, and the caller reads the run's blocked jobs instead.
WITH RECURSIVE kept AS MATERIALIZED (
  SELECT EXISTS (SELECT 1 FROM pg_index i
                 WHERE i.indexrelid = to_regclass('corvaneld.idx_job_dependencies_upstream')
                   AND i.indisvalid) AS valid),
-- A row of the walk: its depth, the level's jobs (rows of four: job id, workflow job id, lease
-- and message), the memo (`pend`, `fresh` and how many entries each holds), the entries carried
-- and the dependents met so far, and whether the memo is still light enough to carry further.
walk (depth, jobs, pend, fresh, pend_n, fresh_n, carried, met, light) AS (
  SELECT 0, ARRAY[ARRAY[$2::text, NULL, NULL, NULL]], '{}'::jsonb, '{}'::jsonb, 0::bigint,
         0::bigint, 0::bigint, 0::bigint, true
  UNION ALL
  SELECT w.depth + 1, n.jobs, n.pend, n.fresh, n.pend_n, n.fresh_n,
         w.carried + n.pend_n + n.fresh_n, w.met + n.met,
         w.carried + n.pend_n + n.fresh_n <= 65536 + 64 * (w.met + n.met)
  FROM walk w CROSS JOIN LATERAL (
    WITH
    -- The level's jobs, with their place in it; and the same as an object, to tell whether a
    -- dependent's upstream job is one of them (built only where a dependent met the first time
    -- has upstream jobs to tell).
    level AS MATERIALIZED (
      SELECT l.id, l.pos FROM unnest(w.jobs[:][1:1]) WITH ORDINALITY AS l(id, pos)),
    level_ids AS MATERIALIZED (
      SELECT coalesce(jsonb_object_agg(l.id, l.pos), '{}'::jsonb) AS ids FROM level l),
    -- The level's dependents: a lookup of idx_job_dependencies_upstream for each job of the level
    -- (each job is in one level, so each dependency row is read once from this end), how many of
    -- their upstream jobs the level holds, where the last is, and what the memo says of them.
    fired AS MATERIALIZED (
      SELECT d.job_id, max(l.pos) AS pos, count(*)::integer AS fires,
             coalesce((w.fresh ->> d.job_id)::integer, (w.pend ->> d.job_id)::integer) AS known
      FROM level l CROSS JOIN LATERAL (
        SELECT d.job_id FROM corvaneld.job_dependencies d
        WHERE d.repository_id = $1::text AND d.depends_on_job_id >= l.id
          AND d.depends_on_job_id <= l.id
        ORDER BY d.depends_on_job_id, d.job_id OFFSET 0) AS d
      GROUP BY d.job_id),
    -- The dependents met the first time: each job's row, read once (by primary key).
    met AS MATERIALIZED (
      SELECT f.job_id, f.pos, f.fires, j.state, j.workflow_job_id, j.current_lease_id,
             j.current_message_id
      FROM fired f CROSS JOIN LATERAL (
        SELECT j.state, j.workflow_job_id, j.current_lease_id, j.current_message_id
        FROM corvaneld.jobs j
        WHERE j.repository_id = $1::text AND j.job_id >= f.job_id AND j.job_id <= f.job_id
        ORDER BY j.job_id OFFSET 0) AS j
      WHERE f.known IS NULL),
    -- The blocked ones' dependency rows, read once (by primary key), each upstream job with what
    -- is known of it without reading it: 'level' (canceled last, so counted in `fires`), 'dead'
    -- (in the memo, never to be canceled) or 'blocked' (in the memo, still waiting); NULL where
    -- nothing is known.
    ups AS MATERIALIZED (
      SELECT m.job_id, m.pos, m.fires, m.workflow_job_id, m.current_lease_id,
             m.current_message_id, e.up,
             CASE WHEN (SELECT x.ids FROM level_ids x) ? e.up THEN 'level'
                  WHEN k.v = -1 THEN 'dead'
                  WHEN k.v > 0 THEN 'blocked' END AS known_state
      FROM met m CROSS JOIN LATERAL (
        SELECT e.depends_on_job_id AS up FROM corvaneld.job_dependencies e
        WHERE e.repository_id = $1::text AND e.job_id >= m.job_id AND e.job_id <= m.job_id
        ORDER BY e.job_id, e.depends_on_job_id OFFSET 0) AS e
      CROSS JOIN LATERAL (
        SELECT coalesce((w.fresh ->> e.up)::integer, (w.pend ->> e.up)::integer) AS v
        OFFSET 0) AS k
      WHERE m.state = 'blocked'),
    -- The upstream jobs nothing is known of (dependents met in this step among them): each looked
    -- up (by primary key) once this step, however many of the step's dependents wait on it, in
    -- two rounds: first one such job of each dependent (the first in index order); then the
    -- others of the dependents not yet found waiting on a job that is open and not blocked (one
    -- that is can never be canceled, whatever its other upstream jobs are, so a wide join behind
    -- a job not yet started costs one lookup, not one for each of its upstream jobs).
    first_out AS MATERIALIZED (
      SELECT o.up, y.state
      FROM (SELECT DISTINCT min(u.up) AS up FROM ups u WHERE u.known_state IS NULL
            GROUP BY u.job_id) AS o
      CROSS JOIN LATERAL (
        SELECT y.state FROM corvaneld.jobs y
        WHERE y.repository_id = $1::text AND y.job_id >= o.up AND y.job_id <= o.up
        ORDER BY y.job_id OFFSET 0) AS y),
    first_states AS MATERIALIZED (
      SELECT coalesce(jsonb_object_agg(o.up, o.state), '{}'::jsonb) AS states FROM first_out o),
    settled AS MATERIALIZED (
      SELECT coalesce(jsonb_object_agg(d.job_id, true), '{}'::jsonb) AS ids
      FROM (SELECT DISTINCT u.job_id FROM ups u
            WHERE u.known_state IS NULL
              AND (SELECT f.states FROM first_states f) ->> u.up
                  NOT IN ('completed', 'canceled', 'blocked')) AS d),
    rest AS MATERIALIZED (
      SELECT DISTINCT u.up FROM ups u
      WHERE u.known_state IS NULL AND NOT (SELECT f.states FROM first_states f) ? u.up
        AND NOT (SELECT d.ids FROM settled d) ? u.job_id),
    -- Where 32 or more are left, the run's ended jobs (completed or canceled) are read first,
    -- through the run's state index (idx_jobs_run_state), up to 16 for each of them: such a read
    -- costs about a sixteenth of a lookup by id, so that a join over a run's finished jobs costs
    -- a pass over them rather than a lookup of each. Where the run has more, it is left there.
    ended AS MATERIALIZED (
      SELECT coalesce(jsonb_object_agg(e.job_id, true), '{}'::jsonb) AS ids,
             count(*) <= 16 * (SELECT count(*) FROM rest) AS whole
      FROM (SELECT j.job_id FROM corvaneld.jobs j
            WHERE j.repository_id = $1::text AND j.run_id = $4::text
              AND j.state IN ('completed', 'canceled') AND (SELECT count(*) FROM rest) >= 32
            LIMIT 16 * (SELECT count(*) FROM rest) + 1) AS e),
    ended_rest AS MATERIALIZED (
      SELECT r.up FROM rest r
      WHERE (SELECT count(*) FROM rest) >= 32 AND (SELECT e.whole FROM ended e)
        AND (SELECT e.ids FROM ended e) ? r.up),
    rest_out AS MATERIALIZED (
      SELECT r.up, y.state
      FROM rest r CROSS JOIN LATERAL (
        SELECT y.state FROM corvaneld.jobs y
        WHERE y.repository_id = $1::text AND y.job_id >= r.up AND y.job_id <= r.up
        ORDER BY y.job_id OFFSET 0) AS y
      WHERE NOT ((SELECT count(*) FROM rest) >= 32 AND (SELECT e.whole FROM ended e)
                 AND (SELECT e.ids FROM ended e) ? r.up)),
    outside_states AS MATERIALIZED (
      SELECT (SELECT f.states FROM first_states f)
             || coalesce((SELECT jsonb_object_agg(o.up, o.state) FROM rest_out o), '{}'::jsonb)
             || coalesce((SELECT jsonb_object_agg(r.up, 'completed') FROM ended_rest r),
                         '{}'::jsonb) AS states),
    -- Each dependent met the first time: how many of its upstream jobs are open (the level's
    -- among them), whether one can never be canceled (open and not blocked, or dead), and whether
    -- one may still be canceled later (so that the walk may meet it again: one not read, of a
    -- dependent the first round settled, may).
    counted AS MATERIALIZED (
      SELECT u.job_id, min(u.pos) AS pos, min(u.fires) AS fires,
             min(u.workflow_job_id) AS workflow_job_id, min(u.current_lease_id) AS current_lease_id,
             min(u.current_message_id) AS current_message_id,
             count(*) FILTER (WHERE t.st NOT IN ('completed', 'canceled')) AS open,
             bool_or(t.st NOT IN ('level', 'blocked', 'completed', 'canceled')) AS dead,
             bool_or(t.st IN ('blocked', 'unread')) AS later
      FROM ups u CROSS JOIN LATERAL (
        SELECT coalesce(u.known_state, (SELECT o.states FROM outside_states o) ->> u.up,
                        'unread') AS st
        OFFSET 0) AS t
      GROUP BY u.job_id),
    -- A dependent that waits on another met in this step that can never be canceled can never be
    -- canceled either (those dependents as an object, built only where one is).
    dead_met AS MATERIALIZED (
      SELECT coalesce(jsonb_object_agg(c.job_id, true), '{}'::jsonb) AS ids
      FROM counted c WHERE c.dead),
    dead_behind AS MATERIALIZED (
      SELECT coalesce(jsonb_object_agg(u.job_id, true), '{}'::jsonb) AS ids
      FROM (SELECT DISTINCT u.job_id FROM ups u
            WHERE (SELECT d.ids FROM dead_met d) <> '{}'::jsonb
              AND (SELECT d.ids FROM dead_met d) ? u.up) AS u),
    judged AS MATERIALIZED (
      SELECT c.job_id, c.pos, c.fires, c.workflow_job_id, c.current_lease_id,
             c.current_message_id, c.open, c.later,
             c.dead OR (SELECT d.ids FROM dead_behind d) ? c.job_id AS dead
      FROM counted c),
    -- The dependents the memo knows to be waiting, counted down; those now waiting for nothing
    -- have their row read (by primary key) to be canceled.
    known AS MATERIALIZED (
      SELECT f.job_id, f.pos, f.known - f.fires AS remaining FROM fired f WHERE f.known > 0),
    woken AS MATERIALIZED (
      SELECT k.job_id, k.pos, j.workflow_job_id, j.current_lease_id, j.current_message_id
      FROM known k CROSS JOIN LATERAL (
        SELECT j.workflow_job_id, j.current_lease_id, j.current_message_id FROM corvaneld.jobs j
        WHERE j.repository_id = $1::text AND j.job_id >= k.job_id AND j.job_id <= k.job_id
        ORDER BY j.job_id OFFSET 0) AS j
      WHERE k.remaining = 0),
    -- What the memo learns this step, where a later step may use it: the new dependents still
    -- waiting (how many) or never to be canceled but maybe met again (-1), and the known ones
    -- counted down (0 once canceled: never met again, and dropped at the next fold).
    learned AS MATERIALIZED (
      SELECT coalesce(w.fresh || jsonb_object_agg(q.k, q.v), w.fresh) AS fresh
      FROM (SELECT c.job_id AS k,
                   CASE WHEN c.dead THEN -1 ELSE c.open - c.fires END AS v
            FROM judged c WHERE CASE WHEN c.dead THEN c.later ELSE c.open > c.fires END
            UNION ALL
            SELECT k.job_id, k.remaining FROM known k) AS q
      WHERE w.depth + 1 < $3::integer),
    sized AS MATERIALIZED (
      SELECT l.fresh, (SELECT count(*) FROM jsonb_object_keys(l.fresh)) AS n FROM learned l),
    -- Folded: `pend` takes `fresh` in, less the canceled (never met again).
    memo AS MATERIALIZED (
      SELECT CASE WHEN s.n > 64 THEN (w.pend || s.fresh) - coalesce((
                    SELECT array_agg(e.key) FROM jsonb_each(s.fresh) AS e
                    WHERE e.value = '0'::jsonb), '{}'::text[])
                  ELSE w.pend END AS pend,
             CASE WHEN s.n > 64 THEN '{}'::jsonb ELSE s.fresh END AS fresh,
             s.n > 64 AS folded, s.n
      FROM sized s)
    -- The next level, put in order once.
    SELECT (SELECT coalesce(array_agg(ARRAY[q.job_id, q.workflow_job_id, q.current_lease_id,
                                            q.current_message_id]
                                      ORDER BY q.pos, q.workflow_job_id COLLATE "C",
                                               q.job_id COLLATE "C"), '{}')
            FROM (SELECT c.job_id, c.pos, c.workflow_job_id, c.current_lease_id,
                         c.current_message_id
                  FROM judged c WHERE NOT c.dead AND c.open = c.fires
                  UNION ALL
                  SELECT k.job_id, k.pos, k.workflow_job_id, k.current_lease_id,
                         k.current_message_id FROM woken k) AS q) AS jobs,
           m.pend, m.fresh,
           CASE WHEN m.folded THEN (SELECT count(*) FROM jsonb_object_keys(m.pend))
                ELSE w.pend_n END AS pend_n,
           CASE WHEN m.folded THEN 0 ELSE m.n END AS fresh_n,
           (SELECT count(*) FROM fired) AS met
    FROM memo m) AS n (jobs, pend, fresh, pend_n, fresh_n, met)
  WHERE cardinality(w.jobs) > 0 AND w.depth < $3::integer AND (SELECT valid FROM kept)
    AND w.light),
-- Where the walk stopped before its end: a level it did not take.
stopped AS MATERIALIZED (
  SELECT EXISTS (SELECT 1 FROM walk s
                 WHERE cardinality(s.jobs) > 0 AND s.depth < $3::integer
                   AND NOT ((SELECT valid FROM kept) AND s.light))
    AS early)
-- The cascade level by level; or, where the walk stopped early, one row of depth -1.
SELECT w.depth, u.job_id, u.workflow_job_id, u.current_lease_id, u.current_message_id, u.ord
FROM walk w CROSS JOIN LATERAL unnest(w.jobs[:][1:1], w.jobs[:][2:2], w.jobs[:][3:3],
                                      w.jobs[:][4:4])
                                 WITH ORDINALITY AS u(job_id, workflow_job_id, current_lease_id,
                                                      current_message_id, ord)
WHERE w.depth > 0 AND NOT (SELECT early FROM stopped)
UNION ALL
SELECT -1, NULL, NULL, NULL, NULL, 0 WHERE (SELECT early FROM stopped)
ORDER BY 1, 6
