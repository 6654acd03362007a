// Taking back a delivery whose commit was unsure: only the delivery's own row. A commit that
// failed and rolled back leaves its id to the next sender, whose message a retraction by id alone
// removed while that sender had been told it was stored (found by the explorer: a sender whose
// writer turn could not be taken went on beside one whose write of the log failed).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/sqlite.hpp"
#include "common/testing/scratch_directory.hpp"
#include "vek/spool.hpp"

namespace vek_test {
namespace {

using vek::Message;
using vek::Spool;

std::int64_t pending_rows(const std::filesystem::path& spool) {
  common::sqlite::Connection db(spool, SQLITE_OPEN_READONLY);
  common::sqlite::Statement count = db.prepare("SELECT count(*) FROM messages WHERE delivered = 0");
  count.step();
  return count.column_int64(0);
}

TEST(SpoolRetract, AFailedDeliveryNeverTakesBackAnotherSendersMessageUnderItsId) {
  const common::testing::ScratchDirectory scratch("spool-retract");
  const std::filesystem::path path = scratch.path() / "spool.db";
  Spool spool = Spool::open_or_create(path);
  // Ours was rolled back; the other sender's message took the id ours had been given.
  std::int64_t id = 0;
  spool.append(
      {"bob", "bob's message", 1000, {}}, [] {}, id);
  const Message ours{"alice", "alice's message", 1000, {}};
  EXPECT_EQ(spool.retract(id, ours), Spool::Retraction::absent);
  EXPECT_EQ(pending_rows(path), 1);

  // Our own row, when it is there and not handed out, is taken back.
  std::int64_t our_id = 0;
  spool.append(
      ours, [] {}, our_id);
  EXPECT_NE(our_id, id);
  EXPECT_EQ(spool.retract(our_id, ours), Spool::Retraction::retracted);
  EXPECT_EQ(pending_rows(path), 1);
}

}  // namespace
}  // namespace vek_test
