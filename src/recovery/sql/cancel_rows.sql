-- The rows of jobs $2 of repository $1, in the list's order, at most $3: the upstream jobs the
-- cancel's walk has not read yet of the dependents it met.
--
-- To run it by hand: PREPARE rows (text, text[], bigint) AS <this file>; then
-- EXECUTE rows ('repo_id', '{job_a,job_b}', 1000); under the walk's settings
-- (cancel_dependents.sql). A lookup of the primary key of jobs for each id, in the form that file
-- describes; the rows come in the list's order for the reason given there.
SELECT l.id, j.state, j.workflow_job_id, j.current_lease_id, j.current_message_id
FROM unnest($2::text[]) AS l(id)
CROSS JOIN LATERAL (
  SELECT j.state, j.workflow_job_id, j.current_lease_id, j.current_message_id
  FROM corvaneld.jobs j
  WHERE j.repository_id = $1::text AND j.job_id >= l.id AND j.job_id <= l.id
  ORDER BY j.job_id OFFSET 0) AS j
LIMIT $3::bigint
