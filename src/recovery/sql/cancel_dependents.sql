-- The dependents of a level of the cancel's walk: for each job $2[pos] of repository $1, in the
-- list's order, the jobs whose dependency rows name it as their upstream job, in job id order
-- (bytes); at most $3 rows in all.
--
-- To run it by hand: PREPARE dependents (text, text[], bigint) AS <this file>; then
-- EXECUTE dependents ('repo_id', '{job_a,job_b}', 1000); with the settings the daemon reads it
-- under (enable_seqscan, enable_sort, enable_incremental_sort and enable_material off, jit off).
--
-- Each id is a lookup of its own (OFFSET 0 keeps it one) in a form only
-- idx_job_dependencies_upstream serves without a sort: a range on the column it leads with after
-- the repository (the same rows as `= id`, never folded into a constant the way an equality is),
-- the rows in its order. The ids go in the list's order, so that a limit reached cuts the rows
-- of one id and leaves the later ids unread. Without that index valid it reads nothing (a lookup
-- by upstream job would read the repository's dependency rows for each id): the daemon tells the
-- two apart by asking first.
SELECT l.pos, d.job_id
FROM unnest($2::text[]) WITH ORDINALITY AS l(id, pos)
CROSS JOIN LATERAL (
  SELECT d.job_id FROM corvaneld.job_dependencies d
  WHERE d.repository_id = $1::text AND d.depends_on_job_id >= l.id
    AND d.depends_on_job_id <= l.id
  ORDER BY d.depends_on_job_id, d.job_id OFFSET 0) AS d
WHERE EXISTS (SELECT 1 FROM pg_index i
              WHERE i.indexrelid = to_regclass('corvaneld.idx_job_dependencies_upstream')
                AND i.indisvalid)
LIMIT $3::bigint
