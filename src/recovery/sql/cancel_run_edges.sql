-- The dependency rows of the blocked jobs of run $2 of repository $1 other than job $3 (those of
-- cancel_run.sql): the job and its upstream job, one row for each.
--
-- To run it by hand: PREPARE run_edges (text, text, text) AS <this file>; then
-- EXECUTE run_edges ('repo_id', 'run_id', 'job_id'); under the walk's settings
-- (cancel_dependents.sql).
--
-- The blocked jobs are read as cancel_run.sql reads them, and each one's dependency rows once (a
-- lookup of the primary key for each, in the form the walk uses). A job's upstream jobs are all
-- of its run. So it costs the run's blocked jobs and their dependency rows once, whatever else
-- the repository holds.
SELECT b.job_id, e.depends_on_job_id
FROM (SELECT j.job_id FROM corvaneld.jobs j
      WHERE j.repository_id = $1::text AND j.run_id = $2::text
        AND j.state >= 'blocked' AND j.state <= 'blocked' AND j.job_id <> $3::text
      ORDER BY j.run_id, j.state OFFSET 0) AS b
CROSS JOIN LATERAL (
  SELECT e.depends_on_job_id FROM corvaneld.job_dependencies e
  WHERE e.repository_id = $1::text AND e.job_id >= b.job_id AND e.job_id <= b.job_id
  ORDER BY e.job_id, e.depends_on_job_id OFFSET 0) AS e
