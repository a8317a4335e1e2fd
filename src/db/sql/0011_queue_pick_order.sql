-- The claim's pick: a run's pending work messages for one role in the order they are handed out
-- (highest priority first, then the oldest, then the smallest message id). The claim reads this
-- index in that order and stops at the first message that qualifies, instead of reading, joining
-- and sorting every pending message of the run while it holds the repository's lock.
CREATE INDEX IF NOT EXISTS idx_queue_pending_work_pick
  ON corvaneld.queue_messages (repository_id, run_id, target_role_id, priority DESC, created_at,
                               message_id)
  WHERE kind = 'work' AND state = 'pending';
