// One table of cases over the Store interface, run on both backends: a
// database file in a temporary folder, and a schema of its own on a
// throwaway PostgreSQL server (started once for this program). Other
// processes are stood in for by stores opened under their identities; each
// backend ages holds its own way (the file's heartbeats, the server's leases).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <ostream>
#include <cstdlib>
#include <memory>
#include <optional>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/gbk_text.h"
#include "common/host_pacer.h"
#include "common/settings.h"
#include "store/keyword_identity.h"
#include "store/open_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store.h"
#include "store_test_support.h"
#include "temp_dir.h"
#include "test_environment.h"

#ifdef COLLECTOR_CONTRACT_POSTGRES
#include "postgres/pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"
#endif

namespace collector {
namespace {

using testing::gbkText;
using testing::numberedRecord;

ProcessIdentity otherMachine(std::int64_t pid = 4242) { return {"another-machine", pid, 17}; }

// What a backend gives the cases: stores on one place under any identity,
// and a way to make every hold and queue claim look a minute old.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<Store> open(const ProcessIdentity& who) = 0;
    virtual void ageHolds() = 0;
};

class SqliteBackend final : public Backend {
public:
    SqliteBackend() : path_((dir_ / "lingshishuj.mdb").string()) {}
    std::unique_ptr<Store> open(const ProcessIdentity& who) override {
        auto store = std::make_unique<SqliteStore>(path_, who);
        EXPECT_TRUE(store->ok()) << store->error();
        return store;
    }
    void ageHolds() override {
        testing::RawDatabase raw(path_, true);
        ASSERT_TRUE(raw.execute("UPDATE MSysTasks SET heartbeat = heartbeat - 600000 "
                                "WHERE heartbeat IS NOT NULL"))
            << raw.lastError();
        ASSERT_TRUE(raw.execute("UPDATE MSysQueue SET heartbeat = heartbeat - 600000 "
                                "WHERE heartbeat IS NOT NULL"))
            << raw.lastError();
        ASSERT_TRUE(raw.execute("UPDATE MSysMembers SET claim_beat = claim_beat - 600000 "
                                "WHERE claim_beat IS NOT NULL"))
            << raw.lastError();
    }

private:
    testing::TempDir dir_;
    std::string path_;
};

#ifdef COLLECTOR_CONTRACT_POSTGRES
class PostgresBackend final : public Backend {
public:
    PostgresBackend() : schema_(testing::freshSchema("contract")) {}
    std::unique_ptr<Store> open(const ProcessIdentity& who) override {
        auto store = std::make_unique<PostgresStore>(testing::sharedCluster().location(), schema_, who);
        EXPECT_TRUE(store->ok()) << store->error();
        return store;
    }
    void ageHolds() override {
        pg::PgConnection admin(testing::sharedCluster().location());
        const std::string s = pg::quotedIdentifier(schema_);
        admin.exec("UPDATE " + s + ".keyword SET lease_until = lease_until - interval '10 minutes' "
                   "WHERE lease_until IS NOT NULL");
        admin.exec("UPDATE " + s + ".work_queue SET lease_until = lease_until - interval '10 minutes' "
                   "WHERE lease_until IS NOT NULL");
        admin.exec("UPDATE " + s + ".member SET lease_until = lease_until - interval '10 minutes' "
                   "WHERE lease_until IS NOT NULL");
    }

private:
    std::string schema_;
};
#endif

struct BackendCase {
    const char* name;
    std::function<std::unique_ptr<Backend>()> make;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class StoreContract : public ::testing::TestWithParam<BackendCase> {
protected:
    void SetUp() override {
        backend_ = GetParam().make();
        ASSERT_TRUE(backend_);
        mine_ = backend_->open(ProcessIdentity::current());
        other_ = backend_->open(otherMachine());
    }

    // The keywords, less the file's start table (the server has none).
    std::vector<std::string> keywords(Store& s) {
        auto all = s.keywords();
        all.erase(std::remove(all.begin(), all.end(), std::string(kStartTableName)), all.end());
        return all;
    }

    // A task of `store` searched and fully collected: queue `ids`.
    void collected(Store& store, const std::string& k, const std::vector<std::string>& ids,
                   std::int64_t at = 0) {
        ASSERT_EQ(store.claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
        ASSERT_TRUE(store.recordQueue(k, ids));
        std::vector<StateWrite> writes;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            StateWrite w;
            w.kind = StateWrite::Member;
            w.keyword = k;
            w.position = i + 1;
            w.record = numberedRecord(ids[i]);
            w.tries = 1;
            w.collectedAtMs = at;
            writes.push_back(w);
        }
        ASSERT_EQ(store.apply(writes), std::vector<bool>(ids.size(), true));
    }

    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Store> mine_, other_;
};

StateWrite member(const std::string& k, std::size_t position, const std::string& prefix,
                  MemberState state = MemberState::Collected, const std::string& error = {}) {
    StateWrite w;
    w.kind = StateWrite::Member;
    w.keyword = k;
    w.position = position;
    w.record = numberedRecord(prefix);
    w.state = state;
    w.tries = 2;
    w.error = error;
    return w;
}

TEST_P(StoreContract, ANewSearchKeepsItsQueueMembersAndRowsInQueueOrder) {
    const std::string k = gbkText("灯具");
    const TaskClaim claim = mine_->claimTask(k, ClaimMode::NewSearch);
    ASSERT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(claim.searchAgain);
    EXPECT_EQ(claim.keyword, k);
    TaskStatus st = mine_->status(k);
    EXPECT_TRUE(st.exists);
    EXPECT_TRUE(st.tracked);
    EXPECT_EQ(st.search, SearchState::Pending);
    EXPECT_STREQ(st.word(), "unfinished");

    ASSERT_TRUE(mine_->recordQueue(k, {"a", "b", "c", "d"}));
    // One batch; a member not in the queue is refused alone.
    const auto done = mine_->apply({member(k, 1, "a"),
                                    member(k, 2, "b", MemberState::Failed, "timed out"),
                                    member(k, 9, "x"), member(k, 3, "c")});
    EXPECT_EQ(done, (std::vector<bool>{true, true, false, true}));

    const auto rows = mine_->rows(k);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], numberedRecord("a"));
    EXPECT_EQ(rows[1], numberedRecord("b"));
    EXPECT_EQ(rows[2], numberedRecord("c"));
    st = mine_->status(k);
    EXPECT_EQ(st.search, SearchState::Done);
    EXPECT_EQ(st.rows, 3u);
    EXPECT_EQ(st.queued, 4u);
    EXPECT_EQ(st.collected, 2u);
    EXPECT_EQ(st.failed, 1u);
    EXPECT_EQ(st.pending, 1u);
    EXPECT_STREQ(st.word(), "unfinished");

    const auto stored = mine_->load(k);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->queue, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(stored->states, (std::vector<MemberState>{MemberState::Collected, MemberState::Failed,
                                                        MemberState::Collected,
                                                        MemberState::Pending}));
    EXPECT_EQ(stored->tries, (std::vector<std::size_t>{2, 2, 2, 0}));
    EXPECT_EQ(stored->positionsToResume(), (std::vector<std::size_t>{4, 2}));

    const auto states = mine_->rowStates(k);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_FALSE(states[0].failed);
    EXPECT_TRUE(states[1].failed);
    EXPECT_EQ(states[1].error, "timed out");
    EXPECT_GT(states[0].collectedAtMs, 0);

    // The last member, tried again after it failed: its row is replaced in place.
    ASSERT_TRUE(mine_->recordMember(k, 4, numberedRecord("d"), MemberState::Collected, 1));
    ASSERT_TRUE(mine_->recordMember(k, 2, numberedRecord("b2"), MemberState::Collected, 1));
    EXPECT_EQ(mine_->rows(k)[1], numberedRecord("b2"));
    EXPECT_EQ(mine_->load(k)->tries[1], 3u);  // tries add up
    st = mine_->status(k);
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.rows, 4u);
    EXPECT_STREQ(st.word(), "complete");

    // Keywords in the order they were made; a stored one is not searched again.
    const std::string k2 = gbkText("钢材");
    ASSERT_TRUE(mine_->claimTask(k2, ClaimMode::NewSearch));
    EXPECT_EQ(keywords(*mine_), (std::vector<std::string>{k, k2}));
    EXPECT_EQ(mine_->claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Exists);
    EXPECT_EQ(mine_->status(k).rows, 4u);
    EXPECT_TRUE(mine_->rows("nothing here").empty());
    EXPECT_FALSE(mine_->status("nothing here").exists);
    EXPECT_FALSE(mine_->load("nothing here"));
}

TEST_P(StoreContract, OneHolderAtATimeAndOnlyTheHolderWrites) {
    const std::string k = "holds";
    ASSERT_TRUE(other_->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(other_->recordQueue(k, {"a", "b"}));

    // Another machine's fresh hold: held, and my writes are refused.
    const TaskClaim refused = mine_->claimTask(k, ClaimMode::Resume);
    EXPECT_EQ(refused.outcome, TaskClaim::Held);
    EXPECT_EQ(refused.holder, otherMachine());
    EXPECT_EQ(mine_->holder(k), otherMachine());
    EXPECT_EQ(mine_->apply({member(k, 1, "mine")}), std::vector<bool>{false});
    EXPECT_FALSE(mine_->recordQueue(k, {"z"}));
    EXPECT_FALSE(mine_->recordSearchFailed(k, "no"));
    EXPECT_EQ(mine_->clear(k).outcome, TaskClaim::Held);
    EXPECT_EQ(mine_->remove(k).outcome, TaskClaim::Held);
    // This process, alive, holds against the other machine whatever its heartbeat.
    const std::string live = "live";
    ASSERT_TRUE(mine_->claimTask(live, ClaimMode::NewSearch));
    backend_->ageHolds();
    const TaskClaim alive = other_->claimTask(live, ClaimMode::Resume);
    EXPECT_EQ(alive.outcome, TaskClaim::Held);
    EXPECT_EQ(alive.holder, ProcessIdentity::current());

    // The other machine's heartbeat is older than the lease: free; a renewal
    // would have kept it.
    EXPECT_EQ(mine_->holder(k), std::nullopt);
    ASSERT_TRUE(other_->renewHolds());
    EXPECT_EQ(mine_->holder(k), otherMachine());
    backend_->ageHolds();
    ASSERT_EQ(mine_->claimTask(k, ClaimMode::Resume).outcome, TaskClaim::Claimed);
    EXPECT_EQ(other_->holder(k), ProcessIdentity::current());
    // The late writer that lost its hold cannot overwrite the new holder's work.
    ASSERT_TRUE(mine_->recordMember(k, 1, numberedRecord("mine"), MemberState::Collected, 1));
    EXPECT_EQ(other_->apply({member(k, 1, "late"), member(k, 2, "late")}),
              (std::vector<bool>{false, false}));
    EXPECT_EQ(mine_->rows(k), std::vector<ContactRecord>{numberedRecord("mine")});

    // Released: the other machine takes it at once.
    ASSERT_TRUE(mine_->release(k));
    EXPECT_EQ(other_->holder(k), std::nullopt);
    EXPECT_TRUE(other_->claimTask(k, ClaimMode::Resume));
}

#ifndef _WIN32
TEST_P(StoreContract, AHoldOfAProcessOfThisMachineThatIsGoneIsFreeAtOnce) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ProcessIdentity ended = ProcessIdentity::current();
    ended.pid = child;
    ASSERT_EQ(processLiveness(ended), Liveness::Gone);

    auto gone = backend_->open(ended);
    const std::string k = "left behind";
    ASSERT_TRUE(gone->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(gone->recordQueue(k, {"a"}));
    EXPECT_EQ(mine_->holder(k), std::nullopt);  // no lease to wait for
    const TaskClaim claim = mine_->claimTask(k, ClaimMode::Resume);
    EXPECT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_FALSE(claim.searchAgain);
    EXPECT_FALSE(gone->recordMember(k, 1, numberedRecord("a"), MemberState::Collected, 1));
    EXPECT_TRUE(mine_->recordMember(k, 1, numberedRecord("a"), MemberState::Collected, 1));
}
#endif

std::vector<std::size_t> positionsOf(const std::vector<ClaimedMember>& claimed) {
    std::vector<std::size_t> out;
    for (const ClaimedMember& m : claimed) out.push_back(m.position);
    return out;
}

std::vector<ContactRecord> sortedRows(Store& store, const std::string& k) {
    auto rows = store.rows(k);
    std::sort(rows.begin(), rows.end(), [](const ContactRecord& a, const ContactRecord& b) {
        return a.fields < b.fields;
    });
    return rows;
}

TEST_P(StoreContract, WorkersOnOneKeywordClaimDisjointMembersAndWriteOnlyTheirOwn) {
    const std::string k = "shared";
    ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
    // Before the search gave the queue there is nothing to claim.
    EXPECT_TRUE(other_->claimMembers(k, 4).empty());
    EXPECT_TRUE(mine_->claimMembers(k, 4).empty());
    ASSERT_TRUE(mine_->recordQueue(k, {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
    ASSERT_TRUE(mine_->recordMember(k, 1, numberedRecord("first"), MemberState::Failed, 3, "no"));

    // Pending members only, in queue order, each to one worker.
    const auto a = mine_->claimMembers(k, 3);
    ASSERT_EQ(positionsOf(a), (std::vector<std::size_t>{2, 3, 4}));
    EXPECT_EQ(a[0].member, "m2");
    const auto b = other_->claimMembers(k, 3);
    EXPECT_EQ(positionsOf(b), (std::vector<std::size_t>{5, 6, 7}));
    EXPECT_TRUE(other_->claimMembers(k, 3).empty());
    EXPECT_TRUE(mine_->claimMembers(k, 3).empty());

    // A member is written by its claimer only, whoever holds the task.
    EXPECT_EQ(other_->apply({member(k, 5, "other5"), member(k, 2, "other2")}),
              (std::vector<bool>{true, false}));
    EXPECT_EQ(mine_->apply({member(k, 6, "mine6"), member(k, 2, "mine2")}),
              (std::vector<bool>{false, true}));
    // 1 (failed), 2 and 5 stored; 3, 4, 6 and 7 pending.
    const TaskStatus st = mine_->status(k);
    EXPECT_EQ(st.pending, 4u);
    EXPECT_EQ(st.collected, 2u);
    EXPECT_EQ(st.failed, 1u);

    // A worker that ends lets its pending members go at once; the members it
    // wrote stay its own.
    ASSERT_TRUE(other_->releaseAll());
    EXPECT_EQ(positionsOf(mine_->claimMembers(k, 10)), (std::vector<std::size_t>{6, 7}));
    EXPECT_EQ(other_->apply({member(k, 6, "late")}), std::vector<bool>{false});
    EXPECT_EQ(mine_->apply({member(k, 3, "mine3"), member(k, 4, "mine4"), member(k, 6, "mine6"),
                            member(k, 7, "mine7")}),
              std::vector<bool>(4, true));
    EXPECT_EQ(mine_->status(k).pending, 0u);
    EXPECT_EQ(mine_->status(k).failed, 1u);
    std::vector<ContactRecord> expected = {numberedRecord("first"), numberedRecord("mine2"),
                                           numberedRecord("mine3"), numberedRecord("mine4"),
                                           numberedRecord("other5"), numberedRecord("mine6"),
                                           numberedRecord("mine7")};
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end(),
              [](const ContactRecord& x, const ContactRecord& y) { return x.fields < y.fields; });
    EXPECT_EQ(sortedRows(*mine_, k), sorted);
}

std::string storeError(Store& store) {
#ifdef COLLECTOR_CONTRACT_POSTGRES
    if (auto* pg = dynamic_cast<PostgresStore*>(&store)) return pg->error();
#endif
    if (auto* file = dynamic_cast<SqliteStore*>(&store)) return file->error();
    return {};
}

TEST_P(StoreContract, RowsOfEveryWorkerAreReadSinceAMarkInTheirPlacesWithTheLiveWorkers) {
    const std::string k = "live";
    auto waiter = mine_->changeWaiter();
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
    const ChangeMark start = mine_->changeMark(k);
    ASSERT_TRUE(start.valid);
    ASSERT_TRUE(mine_->recordQueue(k, {"m1", "m2", "m3", "m4", "m5", "m6"}));
    ASSERT_EQ(positionsOf(mine_->claimMembers(k, 3)), (std::vector<std::size_t>{1, 2, 3}));
    ASSERT_EQ(positionsOf(other_->claimMembers(k, 3)), (std::vector<std::size_t>{4, 5, 6}));
    RowsSince none = mine_->rowsSince(k, start);
    ASSERT_TRUE(none.ok) << storeError(*mine_);
    EXPECT_TRUE(none.rows.empty());
    while (waiter->wait(std::chrono::milliseconds(100))) {
    }

    // Another worker's row: the waiter wakes, and the row comes with its place.
    ASSERT_EQ(other_->apply({member(k, 5, "other5")}), std::vector<bool>{true});
    EXPECT_TRUE(waiter->wait(std::chrono::seconds(30)));
    RowsSince first = mine_->rowsSince(k, none.mark);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(first.rows[0].position, 5u);
    EXPECT_EQ(first.rows[0].record, numberedRecord("other5"));
    EXPECT_FALSE(first.rows[0].failed);

    // This process's rows come too, in queue order, a failed one with why.
    ASSERT_EQ(mine_->apply({member(k, 2, "mine2", MemberState::Failed, "card: HTTP 503"),
                            member(k, 1, "mine1")}),
              (std::vector<bool>{true, true}));
    RowsSince second = mine_->rowsSince(k, first.mark);
    ASSERT_EQ(second.rows.size(), 2u);
    EXPECT_EQ(second.rows[0].position, 1u);
    EXPECT_EQ(second.rows[0].record, numberedRecord("mine1"));
    EXPECT_EQ(second.rows[1].position, 2u);
    EXPECT_TRUE(second.rows[1].failed);
    EXPECT_EQ(second.rows[1].error, "card: HTTP 503");

    // A row written again comes again; nothing comes twice from one mark on.
    ASSERT_EQ(other_->apply({member(k, 5, "again5")}), std::vector<bool>{true});
    RowsSince third = mine_->rowsSince(k, second.mark);
    ASSERT_EQ(third.rows.size(), 1u);
    EXPECT_EQ(third.rows[0].record, numberedRecord("again5"));
    EXPECT_TRUE(mine_->rowsSince(k, third.mark).rows.empty());

    // From no mark: every row in queue order, as rows() gives them.
    RowsSince all = other_->rowsSince(k, {});
    ASSERT_EQ(all.rows.size(), 3u);
    std::vector<std::size_t> places;
    std::vector<ContactRecord> records;
    for (const WrittenRow& r : all.rows) {
        places.push_back(r.position);
        records.push_back(r.record);
    }
    EXPECT_EQ(places, (std::vector<std::size_t>{1, 2, 5}));
    EXPECT_EQ(records, mine_->rows(k));

    // The live workers: the holder with its last claim, the other with two.
    auto byHost = [](std::vector<KeywordWorker> w) {
        std::sort(w.begin(), w.end(), [](const KeywordWorker& a, const KeywordWorker& b) {
            return a.who.host < b.who.host;
        });
        return w;
    };
    std::vector<KeywordWorker> workers = byHost(mine_->workers(k));
    ASSERT_EQ(workers.size(), 2u);
    const bool mineFirst = workers[0].who == mine_->self();
    const KeywordWorker& me = workers[mineFirst ? 0 : 1];
    const KeywordWorker& them = workers[mineFirst ? 1 : 0];
    EXPECT_EQ(me.who, mine_->self());
    EXPECT_TRUE(me.holder);
    EXPECT_EQ(me.claimed, 1u);
    EXPECT_EQ(them.who, otherMachine());
    EXPECT_FALSE(them.holder);
    EXPECT_EQ(them.claimed, 2u);
    // A worker that lets go is no longer listed; a lapsed lease neither.
    ASSERT_TRUE(other_->releaseAll());
    workers = mine_->workers(k);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers[0].who, mine_->self());
    ASSERT_EQ(positionsOf(other_->claimMembers(k, 1)), std::vector<std::size_t>{4});
    backend_->ageHolds();
    workers = mine_->workers(k);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers[0].who, mine_->self());  // a process of this machine lives on
}

TEST_P(StoreContract, AClaimWhoseLeaseRanOutIsTakenOverAndItsLateWriteRefused) {
    const std::string k = "lapsed";
    ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(mine_->recordQueue(k, {"a", "b", "c"}));
    ASSERT_EQ(positionsOf(other_->claimMembers(k, 2)), (std::vector<std::size_t>{1, 2}));

    // A renewed claim stays the other machine's.
    backend_->ageHolds();
    ASSERT_TRUE(other_->renewHolds());
    EXPECT_EQ(positionsOf(mine_->claimMembers(k, 5)), std::vector<std::size_t>{3});
    // One that was not renewed ran out: anyone takes it over.
    backend_->ageHolds();
    const auto taken = mine_->claimMembers(k, 5);
    ASSERT_EQ(positionsOf(taken), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(taken[1].member, "b");
    ASSERT_EQ(mine_->apply({member(k, 1, "new owner")}), std::vector<bool>{true});
    // The late results of the worker that lost them land nowhere, written
    // before or after the new owner's.
    EXPECT_EQ(other_->apply({member(k, 1, "late"), member(k, 2, "late")}),
              (std::vector<bool>{false, false}));
    ASSERT_EQ(mine_->apply({member(k, 2, "b"), member(k, 3, "c")}),
              (std::vector<bool>{true, true}));
    EXPECT_EQ(mine_->rows(k).size(), 3u);
    const auto rows = sortedRows(*mine_, k);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), numberedRecord("late")), 0);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), numberedRecord("new owner")), 1);
    EXPECT_TRUE(mine_->status(k).complete());
}

// A worker's batch of member writes (its group commit) over two keywords:
// each write's outcome is its own. One refused (another worker's member) or
// one that cannot be stored sinks nothing else of the batch; a member twice
// in one batch ends as its last write says.
TEST_P(StoreContract, EachWriteOfABatchHasItsOwnOutcome) {
    const std::string k1 = gbkText("灯具"), k2 = "batch";
    for (const auto& k : {k1, k2}) {
        ASSERT_EQ(mine_->claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
        ASSERT_TRUE(mine_->recordQueue(k, {"m1", "m2", "m3", "m4", "m5"}));
    }
    ASSERT_EQ(positionsOf(other_->claimMembers(k1, 1)), std::vector<std::size_t>{1});
    ContactRecord raw = numberedRecord("raw");
    raw[kPerson] = std::string("\x81\x30\xff", 3);  // no GBK text: kept as bytes
    std::vector<StateWrite> batch = {
        member(k1, 2, "two"),
        member(k2, 1, "k2-one"),
        member(k1, 1, "not mine"),  // refused: the other worker's claim
        member(k1, 3, "three", MemberState::Failed, "timed out"),
        member(k2, 2, "k2-two"),
        member(k1, 4, "first try"),
        member(k1, 4, "second try"),
        member(k1, 5, "raw"),
    };
    batch[7].record = raw;
    EXPECT_EQ(mine_->write(batch),
              (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Stored,
                                         WriteOutcome::Refused, WriteOutcome::Stored,
                                         WriteOutcome::Stored, WriteOutcome::Stored,
                                         WriteOutcome::Stored, WriteOutcome::Stored}));
    const TaskStatus st = mine_->status(k1);
    EXPECT_EQ(st.collected, 3u);
    EXPECT_EQ(st.failed, 1u);
    EXPECT_EQ(st.pending, 1u);
    EXPECT_EQ(mine_->rows(k1), (std::vector<ContactRecord>{numberedRecord("two"), numberedRecord("three"),
                                                           numberedRecord("second try"), raw}));
    EXPECT_EQ(mine_->rows(k2), (std::vector<ContactRecord>{numberedRecord("k2-one"), numberedRecord("k2-two")}));
    const auto task = mine_->load(k1);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->tries[2], 2u);  // each write adds its tries
    EXPECT_EQ(task->tries[3], 4u);
    EXPECT_EQ(task->states[2], MemberState::Failed);

    // The other worker's member is its own to write, in a batch of its own.
    EXPECT_EQ(other_->write({member(k1, 1, "other's"), member(k2, 3, "not the other's")}),
              (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Refused}));
    // A write that cannot be stored (its error text is no UTF-8: the server
    // refuses it) is undone alone on a store that checks it; the rest of the
    // batch is stored whatever becomes of it.
    const auto outcomes = mine_->write({member(k2, 3, "k2-three"),
                                        member(k2, 4, "bad", MemberState::Failed, "\xff\xfe"),
                                        member(k2, 5, "k2-five")});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], WriteOutcome::Stored);
    EXPECT_NE(outcomes[1], WriteOutcome::Refused);
    EXPECT_EQ(outcomes[2], WriteOutcome::Stored);
    EXPECT_EQ(mine_->status(k2).collected, 4u);
    EXPECT_EQ(mine_->status(k2).pending, outcomes[1] == WriteOutcome::Stored ? 0u : 1u);
    EXPECT_EQ(mine_->rows(k1).size() + mine_->rows(k2).size(),
              5u + 4u + (outcomes[1] == WriteOutcome::Stored ? 1u : 0u));
}

// A worker claims its members a batch at a time; each claim renews the leases
// of the members of the keyword it still holds, so they are not taken over
// while it goes on claiming.
TEST_P(StoreContract, AClaimRenewsTheClaimersOtherClaimsOfTheKeyword) {
    const std::string k = "renewed";
    ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(mine_->recordQueue(k, {"a", "b", "c", "d", "e"}));
    ASSERT_EQ(positionsOf(other_->claimMembers(k, 2)), (std::vector<std::size_t>{1, 2}));
    backend_->ageHolds();
    ASSERT_EQ(positionsOf(other_->claimMembers(k, 1)), std::vector<std::size_t>{3});
    // 1 and 2 are still the other worker's: only 4 and 5 are left.
    EXPECT_EQ(positionsOf(mine_->claimMembers(k, 5)), (std::vector<std::size_t>{4, 5}));
    // Without a claim or a renewal since, its leases run out and its members
    // are taken over.
    backend_->ageHolds();
    EXPECT_EQ(positionsOf(mine_->claimMembers(k, 5)), (std::vector<std::size_t>{1, 2, 3}));
}

TEST_P(StoreContract, ALeaseAsLongAsTheSettingAllowsIsStillRunningWhenWritten) {
    // A lease beyond its range is held to it: it never wraps into the past,
    // which let anyone take a live worker's task and members at once.
    const Settings kept = settings();
    int n = 0;
    for (const long lease : {kMaxLeaseSeconds, std::numeric_limits<long>::max()}) {
        SCOPED_TRACE(lease);
        Settings s = kept;
        s.leaseSeconds = lease;
        setSettings(s);
        const std::string k = "long lease " + std::to_string(++n);
        auto other = backend_->open(otherMachine(5000 + n));
        ASSERT_TRUE(other->claimTask(k, ClaimMode::NewSearch));
        ASSERT_TRUE(other->recordQueue(k, {"a", "b"}));
        ASSERT_EQ(positionsOf(other->claimMembers(k, 1)), std::vector<std::size_t>{1});
        EXPECT_EQ(mine_->claimTask(k, ClaimMode::Resume).outcome, TaskClaim::Held);
        EXPECT_EQ(positionsOf(mine_->claimMembers(k, 5)), std::vector<std::size_t>{2});
    }
    setSettings(kept);
}

#ifndef _WIN32
TEST_P(StoreContract, MemberClaimsOfAProcessOfThisMachineThatIsGoneAreFreeAtOnce) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ProcessIdentity ended = ProcessIdentity::current();
    ended.pid = child;
    ASSERT_EQ(processLiveness(ended), Liveness::Gone);

    const std::string k = "joiner gone";
    ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
    ASSERT_TRUE(mine_->recordQueue(k, {"a", "b", "c"}));
    auto gone = backend_->open(ended);
    ASSERT_EQ(positionsOf(gone->claimMembers(k, 2)), (std::vector<std::size_t>{1, 2}));
    // No lease to wait for: the members are claimed again at once.
    EXPECT_EQ(positionsOf(mine_->claimMembers(k, 5)), (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(gone->apply({member(k, 1, "gone")}), std::vector<bool>{false});
    EXPECT_EQ(mine_->apply({member(k, 1, "a"), member(k, 2, "b"), member(k, 3, "c")}),
              std::vector<bool>(3, true));
    EXPECT_TRUE(mine_->status(k).complete());
}
#endif

#ifndef _WIN32
// A worker of this host name in another process space (a machine of the same
// name, another boot, a container), its process ID not running here: its
// hold and its claims are another machine's, kept while its heartbeat or
// lease is fresh. The same ID in this space is gone, and free at once.
TEST_P(StoreContract, HoldsAndClaimsOfAnotherProcessSpaceWaitForTheirLeaseWhateverTheHostName) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    struct Case {
        const char* name;
        std::function<void(ProcessSpace&)> change;
        bool freeAtOnce;
    } cases[] = {
        {"this space", [](ProcessSpace&) {}, true},
        {"another boot", [](ProcessSpace& s) { s.boot = "another-boot"; }, false},
        {"another process namespace", [](ProcessSpace& s) { s.pidNamespace = "pid:[1]"; }, false},
        {"another machine", [](ProcessSpace& s) { s.machine = "another-machine-id"; }, false},
        {"a space not known", [](ProcessSpace& s) { s.boot.clear(); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessIdentity who = ProcessIdentity::current();  // this host name
        who.pid = child;
        ProcessSpace space = ProcessSpace::current();
        c.change(space);
        who.space = space.text();
        ASSERT_EQ(processLiveness(who), c.freeAtOnce ? Liveness::Gone : Liveness::Unknown);

        const std::string held = "space hold " + std::to_string(n);
        const std::string shared = "space claims " + std::to_string(n++);
        auto gone = backend_->open(who);
        ASSERT_TRUE(gone->claimTask(held, ClaimMode::NewSearch));
        ASSERT_TRUE(gone->recordQueue(held, {"a"}));
        ASSERT_TRUE(mine_->claimTask(shared, ClaimMode::NewSearch));
        ASSERT_TRUE(mine_->recordQueue(shared, {"a", "b", "c"}));
        ASSERT_EQ(positionsOf(gone->claimMembers(shared, 2)), (std::vector<std::size_t>{1, 2}));

        if (!c.freeAtOnce) {
            EXPECT_EQ(mine_->holder(held), who);
            const TaskClaim refused = mine_->claimTask(held, ClaimMode::Resume);
            EXPECT_EQ(refused.outcome, TaskClaim::Held);
            EXPECT_EQ(refused.holder, who);
            EXPECT_EQ(positionsOf(mine_->claimMembers(shared, 5)), std::vector<std::size_t>{3});
            const auto workers = mine_->workers(shared);
            EXPECT_TRUE(std::any_of(workers.begin(), workers.end(), [&](const KeywordWorker& w) {
                return w.who == who && w.claimed == 2;
            }));
            // Its heartbeat stopped: free now.
            backend_->ageHolds();
        }
        EXPECT_EQ(mine_->holder(held), std::nullopt);
        EXPECT_EQ(mine_->claimTask(held, ClaimMode::Resume).outcome, TaskClaim::Claimed);
        EXPECT_EQ(positionsOf(mine_->claimMembers(shared, 5)),
                  c.freeAtOnce ? (std::vector<std::size_t>{1, 2, 3})
                               : (std::vector<std::size_t>{1, 2}));
        // What it would still write lands nowhere.
        EXPECT_EQ(gone->apply({member(shared, 1, "late")}), std::vector<bool>{false});
        EXPECT_FALSE(gone->recordMember(held, 1, numberedRecord("late"), MemberState::Collected, 1));
    }
}
#endif

TEST_P(StoreContract, KeywordsAreOneWhateverTheirAsciiCaseAndMSysNamesAreRefused) {
    ASSERT_TRUE(mine_->claimTask("LED Lamp", ClaimMode::NewSearch));
    const TaskClaim again = other_->claimTask("led LAMP", ClaimMode::NewSearch);
    EXPECT_EQ(again.outcome, TaskClaim::Held);
    EXPECT_EQ(again.keyword, "LED Lamp");
    EXPECT_EQ(mine_->storedName("led lamp"), "LED Lamp");
    EXPECT_EQ(mine_->storedName("unknown Name"), "unknown Name");
    // Writes name the task as it is stored (the claim's keyword).
    ASSERT_TRUE(mine_->recordQueue(mine_->storedName("led lamp"), {"a"}));
    EXPECT_EQ(mine_->status("LED LAMP").queued, 1u);
    EXPECT_EQ(mine_->claimTask("led lamp", ClaimMode::NewSearch).outcome, TaskClaim::Exists);

    // GBK trail bytes are no ASCII letters: 0x81 0x41 and 0x81 0x61 are two characters.
    ASSERT_TRUE(mine_->claimTask("\x81\x41", ClaimMode::NewSearch));
    EXPECT_EQ(mine_->claimTask("\x81\x61", ClaimMode::NewSearch).outcome, TaskClaim::Claimed);

    for (const char* reserved : {"MSysTasks", "msysanything", "MSYSQueue"})
        EXPECT_EQ(mine_->claimTask(reserved, ClaimMode::NewSearch).outcome, TaskClaim::Failed)
            << reserved;
    // Bytes that are no GBK text (a lead byte cut off, a NUL) name no task.
    for (const std::string& bad : {std::string("cut \x81"), std::string("nul\0in", 6)}) {
        EXPECT_EQ(mine_->claimTask(bad, ClaimMode::NewSearch).outcome, TaskClaim::Failed);
        EXPECT_EQ(mine_->enqueue(bad), Enqueued::Refused);
    }
    EXPECT_EQ(keywords(*mine_), (std::vector<std::string>{"LED Lamp", "\x81\x41", "\x81\x61"}));
}

TEST_P(StoreContract, RestartResumeClearAndRemove) {
    const std::string k = gbkText("水泵");
    collected(*mine_, k, {"a", "b"});

    // Restart: rows and state go, the search is made again.
    TaskClaim claim = mine_->claimTask(k, ClaimMode::Restart);
    ASSERT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_TRUE(claim.searchAgain);
    EXPECT_TRUE(mine_->rows(k).empty());
    EXPECT_EQ(mine_->status(k).search, SearchState::Pending);
    // Resume of a search that never gave a queue: searched again.
    ASSERT_TRUE(mine_->release(k));
    claim = mine_->claimTask(k, ClaimMode::Resume);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim.searchAgain);
    ASSERT_TRUE(mine_->recordQueue(k, {"a", "b", "c"}));
    ASSERT_TRUE(mine_->recordMember(k, 2, numberedRecord("b"), MemberState::Collected, 1));
    // Resume of a task with its queue: the rest of it.
    claim = mine_->claimTask(k, ClaimMode::Resume);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim.searchAgain);
    EXPECT_EQ(mine_->load(k)->positionsToResume(), (std::vector<std::size_t>{1, 3}));
    // Restart of a keyword not stored makes it.
    EXPECT_TRUE(mine_->claimTask("fresh", ClaimMode::Restart).searchAgain);
    EXPECT_EQ(mine_->claimTask("never stored", ClaimMode::Resume).outcome, TaskClaim::Missing);

    // Clear: empty, no state, searched again on resume.
    ASSERT_TRUE(mine_->release(k));
    ASSERT_TRUE(other_->claimTask(k, ClaimMode::Resume));
    EXPECT_EQ(mine_->clear(k).outcome, TaskClaim::Held);
    EXPECT_EQ(mine_->rows(k).size(), 1u);
    ASSERT_TRUE(other_->release(k));
    const TaskClaim cleared = mine_->clear(gbkText("水泵"));
    EXPECT_EQ(cleared.outcome, TaskClaim::Claimed);
    EXPECT_EQ(cleared.keyword, k);
    TaskStatus st = mine_->status(k);
    EXPECT_TRUE(st.exists);
    EXPECT_EQ(st.rows, 0u);
    EXPECT_EQ(st.queued, 0u);
    EXPECT_STREQ(st.word(), "unfinished");
    EXPECT_FALSE(mine_->load(k));
    EXPECT_EQ(mine_->holder(k), std::nullopt);
    EXPECT_EQ(mine_->claimTask(k, ClaimMode::Refresh).outcome, TaskClaim::Incomplete);
    claim = mine_->claimTask(k, ClaimMode::Resume);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim.searchAgain);

    // Remove: gone from the list, its rows with it.
    ASSERT_TRUE(mine_->recordQueue(k, {"a"}));
    ASSERT_TRUE(mine_->recordMember(k, 1, numberedRecord("a"), MemberState::Collected, 1));
    EXPECT_EQ(other_->remove(k).outcome, TaskClaim::Held);
    EXPECT_EQ(mine_->remove(k).outcome, TaskClaim::Claimed);  // its own hold is no obstacle
    EXPECT_FALSE(mine_->status(k).exists);
    EXPECT_TRUE(mine_->rows(k).empty());
    EXPECT_EQ(keywords(*mine_), std::vector<std::string>{"fresh"});
    EXPECT_EQ(mine_->remove(k).outcome, TaskClaim::Missing);
    EXPECT_EQ(mine_->clear(k).outcome, TaskClaim::Missing);
    EXPECT_EQ(mine_->claimTask(k, ClaimMode::Resume).outcome, TaskClaim::Missing);
    // Made again, it starts from nothing.
    ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
    EXPECT_EQ(mine_->status(k).queued, 0u);
}

TEST_P(StoreContract, ARefreshQueuesNewMembersAndKeepsFirstCollectedTimes) {
    const std::string k = "refresh";
    const std::int64_t first = 1600000000123;
    collected(*mine_, k, {"a", "b"}, first);
    ASSERT_TRUE(mine_->release(k));

    ASSERT_TRUE(mine_->claimTask("unfinished", ClaimMode::NewSearch));
    ASSERT_TRUE(mine_->recordQueue("unfinished", {"x"}));
    EXPECT_EQ(mine_->claimTask("unfinished", ClaimMode::Refresh).outcome, TaskClaim::Incomplete);
    EXPECT_EQ(mine_->claimTask("not stored", ClaimMode::Refresh).outcome, TaskClaim::Missing);

    const TaskClaim claim = mine_->claimTask(k, ClaimMode::Refresh);
    ASSERT_EQ(claim.outcome, TaskClaim::Claimed);
    EXPECT_FALSE(claim.searchAgain);
    StateWrite extend;
    extend.kind = StateWrite::Extend;
    extend.keyword = k;
    extend.queue = {"c", "d"};
    extend.position = 3;  // not the queue the task has
    EXPECT_EQ(mine_->apply({extend}), std::vector<bool>{false});
    extend.position = 2;
    ASSERT_EQ(mine_->apply({extend}), std::vector<bool>{true});
    EXPECT_EQ(other_->apply({extend}), std::vector<bool>{false});  // not its holder

    TaskStatus st = mine_->status(k);
    EXPECT_TRUE(st.refreshed);
    EXPECT_EQ(st.refreshAdded, 2u);
    EXPECT_EQ(st.queued, 4u);
    EXPECT_EQ(st.pending, 2u);
    EXPECT_EQ(mine_->load(k)->queue, (std::vector<std::string>{"a", "b", "c", "d"}));

    const std::int64_t later = 1700000000456;
    StateWrite c = member(k, 3, "c");
    c.collectedAtMs = later;
    StateWrite a = member(k, 1, "a-again");  // a member written again keeps its first time
    a.collectedAtMs = later;
    ASSERT_EQ(mine_->apply({c, a}), (std::vector<bool>{true, true}));
    const auto states = mine_->rowStates(k);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].collectedAtMs, first);
    EXPECT_FALSE(states[0].fresh);
    EXPECT_EQ(states[1].collectedAtMs, first);
    EXPECT_FALSE(states[1].fresh);
    EXPECT_EQ(states[2].collectedAtMs, later);
    EXPECT_TRUE(states[2].fresh);
    EXPECT_EQ(mine_->rows(k)[2], numberedRecord("c"));
}

TEST_P(StoreContract, TheQueueSharesKeywordsOutOneWorkerEach) {
    EXPECT_EQ(mine_->enqueue("one"), Enqueued::Queued);
    EXPECT_EQ(other_->enqueue("ONE"), Enqueued::AlreadyQueued);
    EXPECT_EQ(mine_->enqueue("two"), Enqueued::Queued);
    EXPECT_EQ(mine_->enqueue("three"), Enqueued::Queued);
    ASSERT_TRUE(mine_->claimTask("stored", ClaimMode::NewSearch));
    EXPECT_EQ(mine_->enqueue("Stored"), Enqueued::AlreadyStored);

    // Two workers take different keywords, oldest first.
    EXPECT_EQ(mine_->claimQueued(), std::optional<std::string>("one"));
    EXPECT_EQ(other_->claimQueued(), std::optional<std::string>("two"));
    EXPECT_EQ(mine_->enqueue("one"), Enqueued::AlreadyRunning);
    QueueCounts counts = mine_->queueCounts();
    EXPECT_EQ(counts.queued, 1u);
    EXPECT_EQ(counts.running, 2u);
    EXPECT_EQ(counts.done, 0u);
    EXPECT_EQ(counts.waiting, std::vector<std::string>{"three"}) << "the waiting ones by name";

    // Only its worker finishes a keyword.
    EXPECT_FALSE(other_->finishQueued("one"));
    EXPECT_TRUE(mine_->finishQueued("ONE"));
    EXPECT_FALSE(mine_->finishQueued("one"));
    EXPECT_EQ(mine_->enqueue("one"), Enqueued::AlreadyStored);

    // Let go, a running keyword goes back to the queue.
    EXPECT_EQ(mine_->claimQueued(), std::optional<std::string>("three"));
    EXPECT_EQ(mine_->claimQueued(), std::nullopt);
    ASSERT_TRUE(mine_->releaseAll());
    counts = mine_->queueCounts();
    EXPECT_EQ(counts.queued, 1u);
    EXPECT_EQ(counts.running, 1u);
    EXPECT_EQ(counts.done, 1u);
    EXPECT_EQ(mine_->holder("stored"), std::nullopt);
    EXPECT_EQ(other_->claimTask("stored", ClaimMode::Resume).outcome, TaskClaim::Claimed);

    // A worker of another machine that stopped renewing loses its keyword.
    EXPECT_EQ(other_->claimQueued(), std::optional<std::string>("three"));
    EXPECT_EQ(mine_->claimQueued(), std::nullopt);
    ASSERT_TRUE(other_->renewHolds());
    EXPECT_EQ(mine_->claimQueued(), std::nullopt);
    backend_->ageHolds();
    EXPECT_EQ(mine_->claimQueued(), std::optional<std::string>("two"));
    EXPECT_EQ(mine_->claimQueued(), std::optional<std::string>("three"));
    EXPECT_FALSE(other_->finishQueued("two"));
    EXPECT_TRUE(mine_->finishQueued("two"));
}

TEST_P(StoreContract, TwoProcessesAtOnceNeverShareAKeywordOrATask) {
    // Each side on its own connection, at the same time.
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i) names.push_back("k" + std::to_string(i));
    for (const auto& k : names) ASSERT_EQ(mine_->enqueue(k), Enqueued::Queued);
    auto work = [](Store& store) {
        std::vector<std::string> taken;
        while (auto k = store.claimQueued()) {
            taken.push_back(*k);
            if (!store.finishQueued(*k)) taken.push_back("not finished: " + *k);
        }
        return taken;
    };
    auto theirs = std::async(std::launch::async, [&] { return work(*other_); });
    auto taken = work(*mine_);
    const auto others = theirs.get();
    taken.insert(taken.end(), others.begin(), others.end());
    std::sort(taken.begin(), taken.end());
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(taken, sorted);  // each once, each finished
    EXPECT_EQ(mine_->queueCounts().done, names.size());

    // A new keyword asked for by both at once: one makes it, the other finds it held.
    for (int i = 0; i < 8; ++i) {
        const std::string k = "raced " + std::to_string(i);
        auto theirClaim = std::async(std::launch::async,
                                     [&] { return other_->claimTask(k, ClaimMode::NewSearch); });
        const TaskClaim myClaim = mine_->claimTask(k, ClaimMode::NewSearch);
        const TaskClaim otherClaim = theirClaim.get();
        EXPECT_NE(myClaim.outcome == TaskClaim::Claimed, otherClaim.outcome == TaskClaim::Claimed) << k;
        const TaskClaim& lost = myClaim ? otherClaim : myClaim;
        EXPECT_EQ(lost.outcome, TaskClaim::Held) << k;
        EXPECT_EQ(lost.holder, myClaim ? ProcessIdentity::current() : otherMachine()) << k;
    }
}

TEST_P(StoreContract, LongKeywordsAndQuotesAreStoredAsTheyAre) {
    // 1,000 characters: 200 times a Chinese character and four of quotes and
    // separators.
    std::string longKey;
    for (int i = 0; i < 200; ++i) longKey += gbkText("灯") + "'\"; ";
    const std::vector<std::string> names = {longKey, "it's \"the\" one", "a); DROP TABLE x; --"};
    for (const auto& k : names) {
        SCOPED_TRACE(k.substr(0, 40));
        ASSERT_TRUE(mine_->claimTask(k, ClaimMode::NewSearch));
        ASSERT_TRUE(mine_->recordQueue(k, {"id'1"}));
        ContactRecord r = numberedRecord("q'\"");
        ASSERT_TRUE(mine_->recordMember(k, 1, r, MemberState::Collected, 1));
        EXPECT_EQ(mine_->rows(k), std::vector<ContactRecord>{r});
        EXPECT_EQ(mine_->storedName(k), k);
        EXPECT_TRUE(mine_->status(k).complete());
        EXPECT_EQ(mine_->load(k)->queue, std::vector<std::string>{"id'1"});
    }
    EXPECT_EQ(keywords(*mine_), names);
    EXPECT_EQ(mine_->remove(names[1]).outcome, TaskClaim::Claimed);
    EXPECT_EQ(keywords(*mine_), (std::vector<std::string>{names[0], names[2]}));

    const std::string queued = longKey + "Q";
    EXPECT_EQ(mine_->enqueue(queued), Enqueued::Queued);
    EXPECT_EQ(mine_->claimQueued(), std::optional<std::string>(queued));
    EXPECT_TRUE(mine_->finishQueued(queued));
}

// Keeps what readRows() hands over: the counts begin() gave, and each row
// at its index (an index given twice is a fault).
struct RecordingSink final : RowSink {
    std::vector<std::size_t> begins;
    std::vector<std::optional<ContactRecord>> rows;
    int twice = 0;
    void begin(std::size_t count) override {
        begins.push_back(count);
        rows.assign(count, std::nullopt);
    }
    void row(std::size_t index, ContactRecord& record) override {
        ASSERT_LT(index, rows.size());
        if (rows[index]) ++twice;
        rows[index] = record;
        record[kCompany] = "reused by the store";  // the store must not rely on it
    }
    std::vector<ContactRecord> all() const {
        std::vector<ContactRecord> out;
        for (const auto& r : rows) out.push_back(r.value_or(ContactRecord{}));
        return out;
    }
};

TEST_P(StoreContract, TheWaitingKeywordsAreNamedOldestFirstAsTheyWereQueued) {
    for (const char* utf8 : {"灯具", "LED Lamp", "钢材"}) ASSERT_EQ(mine_->enqueue(gbkText(utf8)), Enqueued::Queued);
    EXPECT_EQ(other_->queueCounts().waiting,
              (std::vector<std::string>{gbkText("灯具"), "LED Lamp", gbkText("钢材")}));
    // A taken one is no longer waiting.
    EXPECT_EQ(other_->claimQueued(), std::optional<std::string>(gbkText("灯具")));
    const QueueCounts counts = mine_->queueCounts();
    EXPECT_EQ(counts.waiting, (std::vector<std::string>{"LED Lamp", gbkText("钢材")}));
    EXPECT_EQ(counts.queued, counts.waiting.size());
}

TEST_P(StoreContract, RowsAreReadInQueueOrderWhateverOrderTheyWereWrittenIn) {
    const std::string k = gbkText("照明");
    ASSERT_EQ(mine_->claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
    ASSERT_TRUE(mine_->recordQueue(k, {"a", "b", "c", "d", "e"}));
    // Nothing collected yet: no rows, and begin(0) says so.
    RecordingSink none;
    EXPECT_EQ(mine_->readRows(k, none), 0u);
    EXPECT_EQ(none.begins, std::vector<std::size_t>{0});
    EXPECT_TRUE(mine_->rows(k).empty());

    // Workers sharing a keyword finish its members in any order. A failed
    // member's row has empty fields; a value that is no GBK text keeps its
    // bytes; a field may be empty.
    ContactRecord odd = numberedRecord("e");
    odd[kPerson] = std::string("\x81\x30\xff", 3);
    odd[kFax].clear();
    ASSERT_EQ(mine_->apply({member(k, 4, "d"), member(k, 2, "b", MemberState::Failed, "timed out")}),
              (std::vector<bool>{true, true}));
    ASSERT_TRUE(mine_->recordMember(k, 5, odd, MemberState::Collected, 1));
    ASSERT_TRUE(mine_->recordMember(k, 1, numberedRecord("a"), MemberState::Collected, 1));
    const std::vector<ContactRecord> want = {numberedRecord("a"), numberedRecord("b"),
                                             numberedRecord("d"), odd};
    EXPECT_EQ(mine_->rows(k), want);
    RecordingSink sink;
    EXPECT_EQ(mine_->readRows(k, sink), want.size());
    EXPECT_EQ(sink.begins, std::vector<std::size_t>{want.size()});
    EXPECT_EQ(sink.twice, 0);
    EXPECT_EQ(sink.all(), want);
    // The states come in the same order as the rows.
    const auto states = mine_->rowStates(k);
    ASSERT_EQ(states.size(), want.size());
    EXPECT_EQ(states[1].failed, true);
    EXPECT_EQ(states[0].failed || states[2].failed || states[3].failed, false);

    RecordingSink missing;
    EXPECT_EQ(mine_->readRows("nothing here", missing), 0u);
    EXPECT_EQ(missing.begins, std::vector<std::size_t>{0});
}

std::vector<BackendCase> backends() {
    std::vector<BackendCase> all;
    all.push_back({"SqliteFile", [] { return std::unique_ptr<Backend>(new SqliteBackend); }});
#ifdef COLLECTOR_CONTRACT_POSTGRES
    // Where the server's backend is built its cases run, never skipped: a
    // server that cannot start fails them.
    all.push_back({"PostgresServer", []() -> std::unique_ptr<Backend> {
                       if (!testing::sharedCluster().ok()) {
                           ADD_FAILURE() << testing::sharedCluster().error();
                           return nullptr;
                       }
                       return std::make_unique<PostgresBackend>();
                   }});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<BackendCase>& info) {
                             return std::string(info.param.name);
                         });

// The file: rows a member names come in queue order, then rows of no
// member (a table of an older build, a row put in by hand) in table order;
// a row two members name comes twice, a member whose row is gone is left out.
TEST(FileStoreRows, QueueOrderThenRowsOfNoMember) {
    testing::TempDir dir;
    const std::string path = (dir / "lingshishuj.mdb").string();
    SqliteStore store(path);
    ASSERT_TRUE(store.ok()) << store.error();
    const std::string k = gbkText("灯具");
    ASSERT_EQ(store.claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
    ASSERT_TRUE(store.recordQueue(k, {"a", "b", "c", "d"}));
    for (const auto& [position, prefix] : std::vector<std::pair<std::size_t, std::string>>{
             {3, "c"}, {1, "a"}, {4, "d"}, {2, "b"}})
        ASSERT_TRUE(store.recordMember(k, position, numberedRecord(prefix), MemberState::Collected, 1));
    ASSERT_TRUE(store.database().insertContactRow(k, numberedRecord("x")));
    ASSERT_TRUE(store.database().insertContactRow(k, numberedRecord("y")));
    auto read = [&] {
        std::vector<std::string> order;
        for (const auto& r : store.rows(k)) order.push_back(r[kCompany].substr(0, r[kCompany].find('-')));
        return order;
    };
    EXPECT_EQ(read(), (std::vector<std::string>{"a", "b", "c", "d", "x", "y"}));
    EXPECT_EQ(store.rowStates(k).size(), 6u);

    {
        testing::RawDatabase raw(path, true);
        // Member 4 names member 1's row; member 3's row is deleted.
        ASSERT_TRUE(raw.execute("UPDATE MSysMembers SET row=(SELECT row FROM MSysMembers WHERE "
                                "position=1) WHERE position=4"))
            << raw.lastError();
        ASSERT_TRUE(raw.execute("DELETE FROM \"" + gbk::toUtf8(k) +
                                "\" WHERE rowid=(SELECT row FROM MSysMembers WHERE position=3)"))
            << raw.lastError();
    }
    // d's row now names no member: it goes with the rows of no member.
    EXPECT_EQ(read(), (std::vector<std::string>{"a", "b", "a", "d", "x", "y"}));
    RecordingSink sink;
    EXPECT_EQ(store.readRows(k, sink), 6u);
    EXPECT_EQ(sink.all(), store.rows(k));
    EXPECT_EQ(store.rowStates(k).size(), 6u);
}

// openStore picks the backend by the location's form.
TEST(FileStoreHostPacing, TheFileSharesNoPacing) {
    testing::TempDir dir;
    SqliteStore store((dir / "lingshishuj.mdb").string());
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_FALSE(store.reserveHostSlot("search.example:80", std::chrono::milliseconds(4000)));
    EXPECT_FALSE(store.pauseHost("search.example:80", std::chrono::milliseconds(4000)));
}

TEST(OpenStore, TellsServerLocationsFromFiles) {
    EXPECT_TRUE(isServerLocation("postgresql://u:pw@db.example/team"));
    EXPECT_TRUE(isServerLocation("postgres://db.example"));
    EXPECT_TRUE(isServerLocation("host=db.example dbname=team"));
    EXPECT_TRUE(isServerLocation("service=team"));
    EXPECT_FALSE(isServerLocation(""));
    EXPECT_FALSE(isServerLocation("/data/date/lingshishuj.mdb"));
    EXPECT_FALSE(isServerLocation("C:\\data\\a=b.mdb"));
}

TEST(OpenStore, OnlyAServerAddressIsAStoreAddressAndNoneIsRepeatedInTheAnswer) {
    struct Case {
        const char* location;
        bool address;
    } cases[] = {
        {"postgresql://alice@db.example:5432/team", true},
        {"PostgreSQL://alice@db.example/team", true},
        {"POSTGRES://db.example", true},
        {"host=db.example dbname=team user=alice", true},
        {"garbage", false},
        {"127.0.0.1:55991", false},
        {"http://127.0.0.1:55991/postgres", false},
        {"postgresql//postgres:s3cretPW@127.0.0.1:55991/postgres", false},
        {"/data/date/lingshishuj.mdb", false},
        {"C:\\data\\a=b.mdb", false},
        {"host=db.example no_such_key=1 password=s3cretPW", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        std::string why;
        EXPECT_EQ(isStoreAddress(c.location, why), c.address);
        EXPECT_EQ(why.empty(), c.address);
        if (!c.address) {
            EXPECT_NE(why.find("postgresql://USER@HOST"), std::string::npos) << why;
        }
        EXPECT_EQ(why.find("s3cretPW"), std::string::npos) << why;
    }
}

TEST(OpenStore, AnAddressWithoutItsPasswordCanBeGivenAgain) {
    struct Case {
        const char* location;
        const char* shown;
        bool hadPassword;
    } cases[] = {
        {"postgresql://alice:Hush123@db:5432/team", "postgresql://alice@db:5432/team", true},
        {"PostgreSQL://alice:Hush123@db/team?sslmode=require",
         "postgresql://alice@db/team?sslmode=require", true},
        {"postgresql://alice@db/team?password=Hush123&sslmode=require",
         "postgresql://alice@db/team?sslmode=require", true},
        {"postgresql://alice@db/team?sslmode=require&password=Hush123",
         "postgresql://alice@db/team?sslmode=require", true},
        {"postgresql://alice@db/team", "postgresql://alice@db/team", false},
        {"host=db dbname=team user=alice password='Hush 123'", "host=db dbname=team user=alice",
         true},
        {"host=db dbname=team", "host=db dbname=team", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        bool hadPassword = false;
        EXPECT_EQ(addressWithoutPassword(c.location, hadPassword), c.shown);
        EXPECT_EQ(hadPassword, c.hadPassword);
    }
}

TEST(OpenStore, OpensTheFileForAnEmptyLocationOrAPath) {
    testing::TempDir dir;
    std::string why;
    const std::string file = (dir / "default.mdb").string();
    auto store = openStore("", file, why);
    ASSERT_TRUE(store) << why;
    EXPECT_EQ(store->location(), file);
    const std::string other = (dir / "other.mdb").string();
    store = openStore(other, file, why);
    ASSERT_TRUE(store) << why;
    EXPECT_EQ(store->location(), other);
    // A file where a folder would have to be: no store, and why, naming the path.
    const std::string plain = (dir / "plain").string();
    std::ofstream(plain) << "not a folder";
    const std::string unusable = (dir / "plain" / "x.mdb").string();
    store = openStore(unusable, file, why);
    EXPECT_FALSE(store);
    EXPECT_NE(why.find(unusable), std::string::npos) << why;
}

#ifdef COLLECTOR_CONTRACT_POSTGRES
TEST(OpenStore, OpensTheServerAndSaysWhyWhenItCannot) {
    REQUIRE_PG_CLUSTER();
    const auto& cluster = testing::sharedCluster();
    std::string why;
    const std::string schema = testing::freshSchema("opened");
    testing::setEnvironment("COLLECTOR_STORE_SCHEMA", schema);
    auto store = openStore(cluster.location(), "unused.mdb", why);
    testing::unsetEnvironment("COLLECTOR_STORE_SCHEMA");
    ASSERT_TRUE(store) << why;
    EXPECT_EQ(store->location(), pg::redactedLocation(cluster.location()));
    ASSERT_TRUE(store->claimTask("via openStore", ClaimMode::NewSearch));
    EXPECT_EQ(store->keywords(), std::vector<std::string>{"via openStore"});
    store->releaseAll();

    // A wrong password over TCP: no store, one line naming the server without it.
    const std::string wrong = "postgresql://postgres:s3cret-wrong@127.0.0.1:" +
                              std::to_string(cluster.tcpPort()) + "/postgres?connect_timeout=5";
    store = openStore(wrong, "unused.mdb", why);
    EXPECT_FALSE(store);
    EXPECT_EQ(why.find("s3cret-wrong"), std::string::npos) << why;
    EXPECT_NE(why.find("127.0.0.1"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;

    // Nothing listens there.
    store = openStore("host=127.0.0.1 port=1 dbname=x connect_timeout=5", "unused.mdb", why);
    EXPECT_FALSE(store);
    EXPECT_NE(why.find("port=1"), std::string::npos) << why;
}

// Two workers' stores on one server pace one host together: slots a gap
// apart whichever worker takes them, and a pause told by one holds the other.
TEST(PostgresStoreHostPacing, SlotsAreAGapApartAcrossStoresAndAPauseHoldsEveryWorker) {
    REQUIRE_PG_CLUSTER();
    using std::chrono::milliseconds;
    const std::string schema = testing::freshSchema("pacing");
    PostgresStore a(testing::sharedCluster().location(), schema, otherMachine(1));
    PostgresStore b(testing::sharedCluster().location(), schema, otherMachine(2));
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();

    const std::string host = "search.example:80";
    const auto first = a.reserveHostSlot(host, milliseconds(4000));
    ASSERT_TRUE(first) << a.error();
    EXPECT_EQ(first->count(), 0);
    const auto second = b.reserveHostSlot(host, milliseconds(4000));
    ASSERT_TRUE(second) << b.error();
    EXPECT_GT(second->count(), 3000);
    EXPECT_LE(second->count(), 4000);
    const auto third = a.reserveHostSlot(host, milliseconds(4000));
    ASSERT_TRUE(third);
    EXPECT_GT(third->count(), 7000);
    EXPECT_LE(third->count(), 8000);
    EXPECT_EQ(b.reserveHostSlot("cards.example:80", milliseconds(4000)).value_or(milliseconds(-1)).count(), 0)
        << "another host has a pace of its own";

    // A pause told by one worker: the other's next slot is after it, and a
    // shorter pause told later does not shorten it.
    const std::string paused = "member.example:80";
    ASSERT_TRUE(a.pauseHost(paused, milliseconds(60'000))) << a.error();
    ASSERT_TRUE(b.pauseHost(paused, milliseconds(1000))) << b.error();
    const auto held = b.reserveHostSlot(paused, milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_GT(held->count(), 50'000);
    EXPECT_LE(held->count(), 60'000);
    const auto after = a.reserveHostSlot(paused, milliseconds(500));
    ASSERT_TRUE(after);
    EXPECT_GT(after->count(), 50'000) << "a slot of gap 0 does not move the pause on";
    EXPECT_LE(after->count(), 60'000);
    EXPECT_GT(b.reserveHostSlot(paused, milliseconds(0))->count(), after->count() + 400)
        << "the slot after a slot of gap 500 ms";

    // A server that cannot be reached: nothing, and the process paces alone.
    PostgresStore gone("host=127.0.0.1 port=1 dbname=x connect_timeout=5", schema, otherMachine(3));
    EXPECT_FALSE(gone.reserveHostSlot(host, milliseconds(4000)));
    EXPECT_FALSE(gone.pauseHost(host, milliseconds(4000)));
}

TEST(PostgresStoreHostPacing, TwoPacersThroughTwoStoresKeepToTheCapTogether) {
    REQUIRE_PG_CLUSTER();
    const std::string schema = testing::freshSchema("pacers");
    PostgresStore a(testing::sharedCluster().location(), schema, otherMachine(1));
    PostgresStore b(testing::sharedCluster().location(), schema, otherMachine(2));
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    auto through = [](Store& store) {
        SharedPacing p;
        p.reserve = [&store](const std::string& h, std::chrono::milliseconds gap) {
            return store.reserveHostSlot(h, gap);
        };
        p.pause = [&store](const std::string& h, std::chrono::milliseconds pause) {
            store.pauseHost(h, pause);
        };
        return p;
    };
    const Settings saved = settings();
    Settings capped = saved;
    capped.maxRatePerHost = 0.2;  // a request every 5 s, for the team
    setSettings(capped);
    // The pacers' clocks lie in the steady clock's past: waits are told, not slept.
    const auto past = HostPacer::Clock::time_point{} +
                      std::max<HostPacer::Clock::duration>(std::chrono::seconds(1),
                                                           HostPacer::Clock::now().time_since_epoch() -
                                                               std::chrono::hours(1));
    HostPacer pa([past] { return past; }), pb([past] { return past; });
    pa.setShared(through(a));
    pb.setShared(through(b));
    std::vector<long long> told;
    auto request = [&told](HostPacer& p) {
        long long wait = 0;
        EXPECT_TRUE(p.acquire("search.example:80", {},
                              [&wait](std::chrono::milliseconds w, const std::string&) { wait = w.count(); }));
        told.push_back(wait);
    };
    request(pa);
    request(pb);
    request(pa);
    request(pb);
    setSettings(saved);
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[0], 0);
    for (std::size_t i = 1; i < told.size(); ++i) {
        EXPECT_GT(told[i], static_cast<long long>(i) * 5000 - 1000) << i;
        EXPECT_LE(told[i], static_cast<long long>(i) * 5000) << i;
    }
}

TEST(PostgresStoreSession, ASessionTheServerEndedIsOpenedAgainForTheNextReadOrWrite) {
    REQUIRE_PG_CLUSTER();
    PostgresStore store(testing::sharedCluster().location(), testing::freshSchema("session"));
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store.claimTask("kept", ClaimMode::NewSearch));
    pg::PgConnection admin(testing::sharedCluster().location());
    const auto ended = admin.exec(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = 'collector' AND pid <> pg_backend_pid()");
    ASSERT_GE(ended.int64(0, 0), 1);
    EXPECT_EQ(store.keywords(), std::vector<std::string>{"kept"});
    // Writes too: the ended session is found out before anything is sent.
    auto endAll = [&] {
        admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                   "WHERE application_name = 'collector' AND pid <> pg_backend_pid()");
    };
    endAll();
    EXPECT_EQ(store.claimTask("kept", ClaimMode::Resume).outcome, TaskClaim::Claimed) << store.error();
    endAll();
    EXPECT_TRUE(store.recordQueue("kept", {"a"})) << store.error();
    endAll();
    EXPECT_TRUE(store.recordMember("kept", 1, numberedRecord("a"), MemberState::Collected, 1))
        << store.error();
    endAll();
    EXPECT_TRUE(store.renewHolds());
    EXPECT_EQ(store.rows("kept"), std::vector<ContactRecord>{numberedRecord("a")});
}
#endif

}  // namespace
}  // namespace collector
