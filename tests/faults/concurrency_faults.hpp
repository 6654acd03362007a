// Faults that show only when product runs overlap, or when one dies or stalls midway. Each is a
// classic mistake of a messaging tool; each leaves a product that passes every scenario, which
// runs one process at a time.
#pragma once

#include "faults.hpp"

namespace faults {

// hook-check shows every row pending when it starts, whether or not another hook has reserved it.
void check_shows_unreserved(ProductRun& run, const RealProduct& real_product);
// hook-check flags its rows delivered before it writes the reply: a hook killed in between loses
// them.
void check_flags_before_reply(ProductRun& run, const RealProduct& real_product);
// hook-check takes a lock file and waits for it (2 s at most, then exits 1); a hook killed while
// holding it leaves it behind, and every later hook-check fails.
void check_leaves_stale_lock(ProductRun& run, const RealProduct& real_product);
// deliver raises .has-messages before its row commits: a hook-check in between finds nothing,
// clears the sentinel, and the row waits unseen.
void deliver_raises_sentinel_first(ProductRun& run, const RealProduct& real_product);
// deliver stores the body in two commits, its first half and then the whole: a hook-check in
// between shows a torn body.
void deliver_stores_body_in_two_commits(ProductRun& run, const RealProduct& real_product);
// deliver does not wait for a busy spool: it drops the message and exits 0.
void deliver_drops_when_busy(ProductRun& run, const RealProduct& real_product);
// hook-check and deliver each take two locks, in opposite orders, and wait for them without a
// bound: a hook-check and a deliver that overlap wait for each other for good.
void check_and_deliver_deadlock(ProductRun& run, const RealProduct& real_product);

// hook-idle lowers .has-messages whatever waits, and hook-check reads the spool whether or not
// the sentinel is up: nothing is lost, yet a host that checks only when it sees the sentinel is
// never told of a message that came before a hook-idle.
void idle_lowers_sentinel_while_pending(ProductRun& run, const RealProduct& real_product);

// Sound designs the contract allows, which a judge stricter than the contract blamed.
//
// hook-check hands out one message per run, the oldest, and keeps .has-messages raised while
// more wait: a host that checks again gets them all, one at a time.
void check_shows_one_per_run(ProductRun& run, const RealProduct& real_product);
// hook-check reserves the agent's messages with a lease of 1 s: while another hook-check holds
// it, one shows nothing and leaves .has-messages as it is; a killed holder's reservation is free
// again only once its lease has run out.
void check_leases_for_a_second(ProductRun& run, const RealProduct& real_product);

// Seen only at the product's system calls: killed between two of them, or with one failed.
//
// hook-check guards its start with a lock file, made and removed within three calls (create,
// write its pid, sync it, remove it); a hook killed between them leaves it, and every later
// hook-check gives up on it with status 1. No kill at a moment lands in so narrow a window.
void check_locks_between_calls(ProductRun& run, const RealProduct& real_product);
// deliver syncs the perch once its message is committed; when that sync fails it reports
// "nothing was stored" with status 1, and the committed message is shown all the same.
void deliver_fails_after_commit(ProductRun& run, const RealProduct& real_product);

// Seen only after a power cut, which drops what was written and not synced.
//
// deliver stores its message with SQLite's synchronous = OFF: it answers before the commit is on
// the disk, and a power cut soon after takes the message.
void deliver_syncs_nothing(ProductRun& run, const RealProduct& real_product);
// deliver writes its message as a file in the inbox, renamed into place with no fsync: after a
// power cut the name is there and the content is not.
void deliver_renames_unsynced(ProductRun& run, const RealProduct& real_product);

}  // namespace faults
