-- The blocked jobs of run $2 of repository $1 other than job $3, each with the upstream jobs its
-- dependency rows name (`upstream`, a text array): where the cancel's walk stops, its cascade is
-- worked out from these and the run's ended jobs (cancel_ended.sql) in memory, the two sent at
-- once.
--
-- To run it by hand: PREPARE run_blocked (text, text, text) AS <this file>; then
-- EXECUTE run_blocked ('repo_id', 'run_id', 'job_id'); under the walk's settings
-- (cancel_dependents.sql).
--
-- It reads the run's blocked jobs once through the run's state index (idx_jobs_run_state), from
-- the first blocked job of the run to the last: the run and a range of the state, in that
-- index's order, which no other index serves without a sort, whatever the statistics say of the
-- run (a run of two jobs or of millions); and each one's dependency rows once, a lookup of the
-- primary key for each in the form the walk uses. A job's upstream jobs are all of its run. So it
-- costs the run's blocked jobs and their dependency rows once, whatever else the repository
-- holds; and a row for each blocked job, its upstream jobs in one value, leaves the daemon one
-- value to take in for each job rather than one row for each dependency row.
SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id,
       ARRAY(SELECT e.depends_on_job_id FROM corvaneld.job_dependencies e
             WHERE e.repository_id = $1::text AND e.job_id >= j.job_id AND e.job_id <= j.job_id
             ORDER BY e.job_id, e.depends_on_job_id) AS upstream
FROM corvaneld.jobs j
WHERE j.repository_id = $1::text AND j.run_id = $2::text
  AND j.state >= 'blocked' AND j.state <= 'blocked' AND j.job_id <> $3::text
ORDER BY j.run_id, j.state
