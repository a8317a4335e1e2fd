-- The blocked jobs of run $2 of repository $1 other than job $3, one row for each of their
-- dependency rows, with whether its upstream job has ended (completed or canceled): where the
-- cancel's walk stopped early, its cascade is worked out from these in memory.
--
-- To run it by hand: PREPARE run_blocked (text, text, text) AS <this file>; then
-- EXECUTE run_blocked ('repo_id', 'run_id', 'job_id');
--
-- It reads the run's blocked jobs once through the run's state index (idx_jobs_run_state), each
-- job's dependency rows once (a lookup of the primary key for each, in the form the walk uses),
-- and the run's ended jobs once through the same index, kept in memory to tell each upstream job
-- that has ended. A job's upstream jobs are all of its run. So it costs the run's blocked jobs and
-- their dependency rows once, whatever else the repository holds.
WITH ended AS MATERIALIZED (
  SELECT j.job_id FROM corvaneld.jobs j
  WHERE j.repository_id = $1::text AND j.run_id = $2::text
    AND j.state IN ('completed', 'canceled'))
SELECT b.job_id, b.workflow_job_id, b.current_lease_id, b.current_message_id,
       e.depends_on_job_id AS upstream_job_id,
       e.depends_on_job_id IN (SELECT n.job_id FROM ended n) AS upstream_ended
FROM (SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id
      FROM corvaneld.jobs j
      WHERE j.repository_id = $1::text AND j.run_id = $2::text AND j.state = 'blocked'
        AND j.job_id <> $3::text
      OFFSET 0) AS b
CROSS JOIN LATERAL (
  SELECT e.depends_on_job_id FROM corvaneld.job_dependencies e
  WHERE e.repository_id = $1::text AND e.job_id >= b.job_id AND e.job_id <= b.job_id
  ORDER BY e.job_id, e.depends_on_job_id OFFSET 0) AS e
