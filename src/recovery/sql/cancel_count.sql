-- How many blocked jobs run $2 of repository $1 holds, counted up to $3 (all of them where $3 is
-- NULL): what the cancel's walk learns of what a read of the run would cost, up to a few hundred
-- with its first round trip, all of them once its allowance runs short.
--
-- To run it by hand: PREPARE count_blocked (text, text, bigint) AS <this file>; then
-- EXECUTE count_blocked ('repo_id', 'run_id', NULL); under the walk's settings
-- (cancel_dependents.sql). It reads the run's entries of idx_jobs_run_state for blocked jobs (at
-- most $3 of them), as cancel_run.sql reads them (the run and a range of the state, in that
-- index's order: no other index serves it without a sort).
SELECT count(*) AS blocked
FROM (SELECT 1 FROM corvaneld.jobs j
      WHERE j.repository_id = $1::text AND j.run_id = $2::text
        AND j.state >= 'blocked' AND j.state <= 'blocked'
      ORDER BY j.run_id, j.state LIMIT $3::bigint) AS b
