-- The dependents of a level of the cancel's walk: for each job $2[pos] of repository $1, in the
-- list's order, the jobs whose dependency rows name it as their upstream job, in job id order
-- (bytes), those of the first job from job id $4 on ('' for all of them); at most $3 rows in all.
-- Or, where idx_job_dependencies_upstream is not valid, one row whose pos and job_id are NULL
-- and nothing else.
--
-- To run it by hand: PREPARE dependents (text, text[], bigint, text) AS <this file>; then
-- EXECUTE dependents ('repo_id', '{job_a,job_b}', 1000, ''); with the settings the daemon reads
-- it and the walk's other statements under (enable_seqscan, enable_sort,
-- enable_incremental_sort and enable_material off, plan_cache_mode force_generic_plan, jit off,
-- max_parallel_workers_per_gather 0).
--
-- Each id is a lookup of its own (OFFSET 0 keeps it one) in a form only
-- idx_job_dependencies_upstream serves without a sort: a range on the column it leads with after
-- the repository (the same rows as `= id`, never folded into a constant the way an equality is),
-- and a lower bound on the next, the rows in its order. So a statement whose limit cut the rows of
-- one job goes on with the next from the last dependent it handed back, not from the start.
--
-- The rows come in the list's order, which the walk's cut of a limited statement relies on, with
-- no ORDER BY (a sort would read every row before the limit): each lookup refers to its list
-- entry, so it can only be the inner side of a nested loop whose outer side reads the list in
-- order, and nothing above that loop but the limit and the append of the two branches, which
-- hands back its first branch whole before the second, and no workers to interleave them.
--
-- Whether the index is valid is asked here, once a statement (the materialised `kept`): its name
-- resolved through the catalog cache, its row of pg_index read in the statement's snapshot. A
-- lookup by upstream job without it would read every dependency row of the repository for each
-- id, so the statement then reads nothing and says so, and the walk leaves the cascade to the
-- read of the run. An index dropped while a cancel walks (DROP INDEX CONCURRENTLY marks it not
-- valid at once) is seen by the walk's next statement of dependents.
WITH kept AS MATERIALIZED (
  SELECT EXISTS (SELECT 1 FROM pg_index i
                 WHERE i.indexrelid = to_regclass('corvaneld.idx_job_dependencies_upstream')
                   AND i.indisvalid) AS valid)
SELECT l.pos, d.job_id
FROM unnest($2::text[]) WITH ORDINALITY AS l(id, pos)
CROSS JOIN LATERAL (
  SELECT d.job_id FROM corvaneld.job_dependencies d
  WHERE d.repository_id = $1::text AND d.depends_on_job_id >= l.id
    AND d.depends_on_job_id <= l.id
    AND d.job_id >= CASE WHEN l.pos = 1 THEN $4::text ELSE '' END
  ORDER BY d.depends_on_job_id, d.job_id OFFSET 0) AS d
WHERE (SELECT k.valid FROM kept k)
UNION ALL
SELECT NULL, NULL WHERE NOT (SELECT k.valid FROM kept k)
LIMIT $3::bigint
