-- The ended jobs (canceled or completed) of run $2 of repository $1, in one text array (`ended`):
-- beside cancel_run.sql, what tells an upstream job that no longer holds its dependents back.
--
-- To run it by hand: PREPARE run_ended (text, text) AS <this file>; then
-- EXECUTE run_ended ('repo_id', 'run_id'); under the walk's settings (cancel_dependents.sql).
-- Each state is read from the run's state index (idx_jobs_run_state) as cancel_run.sql reads the
-- blocked jobs, once.
SELECT ARRAY(
  (SELECT j.job_id FROM corvaneld.jobs j
   WHERE j.repository_id = $1::text AND j.run_id = $2::text
     AND j.state >= 'canceled' AND j.state <= 'canceled'
   ORDER BY j.run_id, j.state)
  UNION ALL
  (SELECT j.job_id FROM corvaneld.jobs j
   WHERE j.repository_id = $1::text AND j.run_id = $2::text
     AND j.state >= 'completed' AND j.state <= 'completed'
   ORDER BY j.run_id, j.state)) AS ended
