-- Jobs the cancel's walk meets as dependents for the first time, in repository $1: for each job
-- of $2, its row and, where it is blocked, its dependency rows; for each job of $3 (whose row the
-- walk has read already, blocked), its dependency rows alone. One row for each dependency row
-- (the job's columns repeated; NULL where the job is not blocked), $2's jobs first, each list in
-- its order; at most $4 rows in all.
--
-- To run it by hand: PREPARE met (text, text[], text[], bigint) AS <this file>; then
-- EXECUTE met ('repo_id', '{job_a}', '{}', 1000); under the walk's settings
-- (cancel_dependents.sql).
--
-- Jobs by id go through the primary key of jobs, dependency rows by dependent through that of
-- job_dependencies, each a lookup of its own in the form cancel_dependents.sql describes. The rows
-- come in the lists' order for the reason given there ($2's branch whole before $3's): a limit
-- reached cuts the rows of one job and leaves the later ones unread. The walk reads the job it
-- cut again whole in its next statement.
SELECT m.id, j.state, j.workflow_job_id, j.current_lease_id, j.current_message_id, e.up
FROM unnest($2::text[]) AS m(id)
CROSS JOIN LATERAL (
  SELECT j.state, j.workflow_job_id, j.current_lease_id, j.current_message_id
  FROM corvaneld.jobs j
  WHERE j.repository_id = $1::text AND j.job_id >= m.id AND j.job_id <= m.id
  ORDER BY j.job_id OFFSET 0) AS j
LEFT JOIN LATERAL (
  SELECT e.depends_on_job_id AS up FROM corvaneld.job_dependencies e
  WHERE j.state = 'blocked' AND e.repository_id = $1::text AND e.job_id >= m.id
    AND e.job_id <= m.id
  ORDER BY e.job_id, e.depends_on_job_id OFFSET 0) AS e ON true
UNION ALL
SELECT k.id, NULL, NULL, NULL, NULL, e.up
FROM unnest($3::text[]) AS k(id)
CROSS JOIN LATERAL (
  SELECT e.depends_on_job_id AS up FROM corvaneld.job_dependencies e
  WHERE e.repository_id = $1::text AND e.job_id >= k.id AND e.job_id <= k.id
  ORDER BY e.job_id, e.depends_on_job_id OFFSET 0) AS e
LIMIT $4::bigint
