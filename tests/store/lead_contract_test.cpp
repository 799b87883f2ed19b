// The leads' contract (lead_store.h), one table of cases run on both
// backends: a database file in a temporary folder, and a schema of its own on
// the throwaway PostgreSQL server with a login per person. People are stood
// in for by stores opened as them: on the file by the name set for the
// program, on the server by their logins (ann and bob work, boss is the
// team's admin).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>

#include "store/lead_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store.h"
#include "store_test_support.h"
#include "temp_dir.h"

#ifdef COLLECTOR_CONTRACT_POSTGRES
#include "postgres/pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_params.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_team.h"
#include "store/postgres/postgres_store.h"
#endif

namespace collector {
namespace {

using testing::gbkText;
using testing::numberedRecord;

// Runs one set of lead-store cases on each backend: LeadBackend opens a Store as a named person,
// SetUp opens ann and bob, and each case drives take, update, release, assign and the rules
// through them, checking outcomes, owners, versions and history. file() decides which branch a
// case takes where the file's and the server's permission rules differ. A race case forks two
// children that take the same leads round by round behind shared-memory barriers, and a last test
// sends raw SQL as a worker and expects the server to refuse it. kDay is one day in milliseconds,
// 86,400,000.
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

// What a backend gives the cases: stores opened as a person, and whether
// the file's rules hold (its user gives leads to others; nobody is admin).
class LeadBackend {
public:
    virtual ~LeadBackend() = default;
    // "ann", "bob" (workers), "boss" (admin), "vic" (viewer, server only).
    virtual std::unique_ptr<Store> open(const std::string& person) = 0;
    // True for the file backend, whose cases skip roles: its user may assign, and the manager role
    // is played by an ordinary person.
    virtual bool file() const = 0;
};

// Every store opens the same database file in dir_, told who it is through setMe.
class FileLeads final : public LeadBackend {
public:
    // dir_ is declared before path_, so it is constructed first and path_ can be built from it.
    FileLeads() : path_((dir_ / "lingshishuj.mdb").string()) {}
    std::unique_ptr<Store> open(const std::string& person) override {
        // 100 + ++n_ gives 101, 102, ... so no two stores opened by this backend share an
        // identity.
        auto store = std::make_unique<SqliteStore>(path_, ProcessIdentity{"file-host", 100 + ++n_, 1});
        EXPECT_TRUE(store->ok()) << store->error();
        store->leadState().setMe(person);
        return store;
    }
    bool file() const override { return true; }

private:
    testing::TempDir dir_;
    std::string path_;
    int n_ = 0;
};

#ifdef COLLECTOR_CONTRACT_POSTGRES
class ServerLeads final : public LeadBackend {
public:
    // Sets up the team in a fresh schema as root, then creates one login per person with its role
    // and a generated password.
    ServerLeads() : schema_(testing::freshSchema("leads")) {
        pg::PgConnection root(testing::sharedCluster().location());
        std::vector<std::string> said;
        std::string why;
        EXPECT_TRUE(pg::teamSetup(root, schema_, said, why)) << why;
        // The text after the schema's last '_' makes logins distinct per schema; with no '_' rfind
        // gives npos, npos + 1 wraps to 0 and the whole name is used.
        const std::string n = schema_.substr(schema_.rfind('_') + 1);
        for (const auto& [person, role] : std::map<std::string, pg::TeamRole>{
                 {"ann", pg::TeamRole::Worker},
                 {"bob", pg::TeamRole::Worker},
                 {"boss", pg::TeamRole::Admin},
                 {"vic", pg::TeamRole::Viewer}}) {
            const std::string login = person + "_l" + n;
            const std::string password = pg::generatedPassword();
            EXPECT_TRUE(pg::addTeamLogin(root, schema_, login, role, password, why)) << why;
            locations_[person] = testing::sharedCluster().tcpLocation(login, password);
        }
    }
    std::unique_ptr<Store> open(const std::string& person) override {
        // at() throws for a person with no login, so only ann, bob, boss and vic can be opened.
        auto store = std::make_unique<PostgresStore>(locations_.at(person), schema_,
                                                     ProcessIdentity{"server-host", 100 + ++n_, 1});
        EXPECT_TRUE(store->ok()) << store->error();
        return store;
    }
    bool file() const override { return false; }
    const std::string& schema() const { return schema_; }
    const std::string& location(const std::string& person) const { return locations_.at(person); }

private:
    std::string schema_;
    std::map<std::string, std::string> locations_;
    int n_ = 0;
};
#endif

struct LeadBackendCase {
    const char* name;
    std::function<std::unique_ptr<LeadBackend>()> make;
};
// Lets gtest print a parameter as its name instead of raw bytes.
void PrintTo(const LeadBackendCase& c, std::ostream* os) { *os << c.name; }

class LeadContract : public ::testing::TestWithParam<LeadBackendCase> {
protected:
    void SetUp() override {
#ifdef COLLECTOR_CONTRACT_POSTGRES
        // Checked before the backend is made, so the server backend is not built without a
        // cluster.
        if (std::string(GetParam().name) == "Server") REQUIRE_PG_CLUSTER();
#endif
        backend_ = GetParam().make();
        ann_ = backend_->open("ann");
        bob_ = backend_->open("bob");
        // Stops the test at once if either store offers no lead store, since every accessor below
        // dereferences it.
        ASSERT_TRUE(ann_->leads() && bob_->leads());
    }
    LeadStore& ann() { return *ann_->leads(); }
    LeadStore& bob() { return *bob_->leads(); }
    // The store's name for a person (the login on the server).
    std::string nameOf(const std::string& person) { return backend_->open(person)->leads()->me(); }

    std::unique_ptr<LeadBackend> backend_;
    std::unique_ptr<Store> ann_, bob_;
};

// Reading an untaken lead yields a default with owner "", status New and version 0, and adds it
// neither to ann's leads() nor to the history.
TEST_P(LeadContract, ALeadNobodyTookIsNewAndInThePool) {
    const auto lead = ann().lead(gbkText("公司甲"));
    ASSERT_TRUE(lead);
    EXPECT_EQ(lead->loginId, gbkText("公司甲"));
    EXPECT_EQ(lead->owner, "");
    EXPECT_EQ(lead->status, LeadStatus::New);
    EXPECT_EQ(lead->version, 0);
    EXPECT_TRUE(ann().leads().empty());
    EXPECT_TRUE(ann().leadHistory(gbkText("公司甲")).empty());
}

TEST_P(LeadContract, OnlyTheOwnerChangesALeadAndOthersAreToldWhoHasIt) {
    const std::string id = "acme";
    const std::string annName = ann().me();
    ASSERT_FALSE(annName.empty());
    // In the pool: a change needs a take first.
    EXPECT_EQ(bob().update(id, {LeadStatus::Working, {}, {}}).outcome, LeadResult::NotOwner);

    const LeadResult took = ann().take(id);
    ASSERT_EQ(took.outcome, LeadResult::Done) << took.message();
    EXPECT_EQ(took.lead.owner, annName);
    EXPECT_EQ(took.lead.changedBy, annName);
    EXPECT_EQ(took.lead.version, 1);
    // A repeat take by the owner succeeds without a change; version stays 1 and, per the history
    // check below, no entry is added.
    EXPECT_EQ(ann().take(id).outcome, LeadResult::Done) << "taking one's own lead again";
    EXPECT_EQ(ann().lead(id)->version, 1) << "... changes nothing";

    struct Case {
        const char* what;
        std::function<LeadResult()> change;
    } refused[] = {
        {"take", [&] { return bob().take(id); }},
        {"update", [&] { return bob().update(id, {LeadStatus::Won, "mine now", {}}); }},
        {"release", [&] { return bob().release(id); }},
    };
    // Take, update and release by a non-owner each answer Held, name the owner in holder and put
    // that name in the message.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const LeadResult r = c.change();
        EXPECT_EQ(r.outcome, LeadResult::Held);
        EXPECT_EQ(r.holder, annName);
        EXPECT_NE(r.message().find(annName), std::string::npos) << r.message();
    }

    LeadEdit edit;
    edit.status = LeadStatus::Interested;
    edit.note = "called twice\nwants a quote";
    edit.nextDate = "2026-12-20";
    const LeadResult changed = ann().update(id, edit);
    ASSERT_EQ(changed.outcome, LeadResult::Done) << changed.message();
    const auto seen = bob().lead(id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, LeadStatus::Interested);
    EXPECT_EQ(seen->note, "called twice\nwants a quote");
    EXPECT_EQ(seen->noteFirstLine(), "called twice");
    EXPECT_EQ(seen->nextDate, "2026-12-20");
    // One accepted update after the take brings the version to 2.
    EXPECT_EQ(seen->version, 2);

    // An impossible day, a dotted form, unpadded month and day, and a word: each is Invalid,
    // quotes the input and, per the history below, is not recorded.
    for (const char* bad : {"2026-02-30", "20.12.2026", "2026-1-5", "tomorrow"}) {
        SCOPED_TRACE(bad);
        const LeadResult r = ann().update(id, {{}, {}, std::string(bad)});
        EXPECT_EQ(r.outcome, LeadResult::Invalid);
        EXPECT_NE(r.message().find(bad), std::string::npos) << r.message();
    }
    // {} in an edit leaves a field as it is; an explicit empty date clears it.
    EXPECT_EQ(ann().update(id, {{}, {}, std::string()}).lead.nextDate, "") << "an empty date clears it";

    // Given back, anyone takes it.
    ASSERT_EQ(ann().release(id).outcome, LeadResult::Done);
    EXPECT_EQ(bob().lead(id)->owner, "");
    EXPECT_EQ(bob().lead(id)->status, LeadStatus::Interested) << "the status stays with the lead";
    ASSERT_EQ(bob().take(id).outcome, LeadResult::Done);
    EXPECT_EQ(ann().lead(id)->owner, bob().me());

    const auto history = ann().leadHistory(id);
    std::vector<std::string> actions;
    for (const auto& h : history) actions.push_back(h.action);
    // Take, the note-and-date update, the date-clearing update, release and bob's take; history[1]
    // is the first update and history[3] the release.
    EXPECT_EQ(actions, (std::vector<std::string>{"take", "update", "update", "release", "take"}));
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[1].fromStatus, LeadStatus::New);
    EXPECT_EQ(history[1].toStatus, LeadStatus::Interested);
    EXPECT_EQ(history[1].toNext, "2026-12-20");
    EXPECT_EQ(history[1].note, "called twice\nwants a quote");
    EXPECT_EQ(history[1].who, annName);
    EXPECT_EQ(history[3].fromOwner, annName);
    EXPECT_EQ(history[3].toOwner, "");
    EXPECT_EQ(history[4].who, bob().me());
}

TEST_P(LeadContract, AChangeOnALeadChangedSinceItWasShownIsRefusedWithWhatChanged) {
    const std::string id = "stale co";
    ASSERT_TRUE(ann().take(id));
    const Lead shown = *ann().lead(id);
    // Ann's second program (another window) changes it meanwhile.
    auto annElsewhere = backend_->open("ann");
    // shown is still current here, so this change passes and leaves ann's copy behind.
    ASSERT_TRUE(annElsewhere->leads()->update(id, {LeadStatus::Working, {}, std::string("2027-01-05")}, &shown));

    // Refused as Stale with the lead as it now is and a list of changed fields, old to new: status
    // and next date, and nothing for the owner, which did not change.
    const LeadResult r = ann().update(id, {LeadStatus::Won, std::string("closed"), {}}, &shown);
    ASSERT_EQ(r.outcome, LeadResult::Stale);
    EXPECT_EQ(r.lead.status, LeadStatus::Working) << "the lead as it is now";
    const std::string all = [&] {
        std::string s;
        for (const auto& c : r.changed) s += c + ";";
        return s;
    }();
    EXPECT_NE(all.find("状态 新线索 → 跟进中"), std::string::npos) << all;
    EXPECT_NE(all.find("下次跟进 (无) → 2027-01-05"), std::string::npos) << all;
    EXPECT_EQ(all.find("跟进人"), std::string::npos) << all;
    EXPECT_EQ(ann().lead(id)->note, "") << "nothing of the refused change was written";
    // Shown afresh, the change goes through.
    const Lead now = *ann().lead(id);
    EXPECT_TRUE(ann().update(id, {LeadStatus::Won, std::string("closed"), {}}, &now));
    // bob's take with the old copy is Stale too: the staleness answer comes before the Held
    // answer.
    EXPECT_EQ(bob().take(id, &shown).outcome, LeadResult::Stale);
}

TEST_P(LeadContract, GivingALeadToSomeoneElseIsTheAdminsOnTheServerAndTheFilesUsers) {
    const std::string id = "given";
    ASSERT_TRUE(ann().take(id));
    const std::string bobName = bob().me();
    // On the file the owner assigns; on the server a worker is Refused, the admin assigns and
    // edits anyone's lead, a viewer cannot take, and a worker cannot set the days or mark
    // customers.
    if (backend_->file()) {
        // The file's user gives leads out.
        ASSERT_TRUE(ann().assign(id, bobName));
    } else {
        const LeadResult r = ann().assign(id, bobName);
        EXPECT_EQ(r.outcome, LeadResult::Refused);
        EXPECT_FALSE(r.message().empty());
        auto boss = backend_->open("boss");
        ASSERT_TRUE(boss->leads()->leadAdmin());
        ASSERT_TRUE(boss->leads()->assign(id, bobName));
        // The admin changes anyone's lead, too.
        EXPECT_TRUE(boss->leads()->update(id, {LeadStatus::Invalid, {}, {}}));
        // A viewer changes nothing.
        auto vic = backend_->open("vic");
        EXPECT_EQ(vic->leads()->take("pool lead").outcome, LeadResult::Refused);
        std::string why;
        EXPECT_FALSE(bob().setLeadDays(3, why));
        EXPECT_NE(why.find("admin"), std::string::npos) << why;
        EXPECT_FALSE(bob().markCustomers({id}, why));
    }
    EXPECT_EQ(ann().lead(id)->owner, bobName);
    // After the assignment ann is no longer owner, so her change is Held; history[1] is the
    // assign.
    EXPECT_EQ(ann().update(id, {LeadStatus::Won, {}, {}}).outcome, LeadResult::Held);
    const auto history = bob().leadHistory(id);
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[1].action, "assign");
    EXPECT_EQ(history[1].fromOwner, ann().me());
    EXPECT_EQ(history[1].toOwner, bobName);
}

TEST_P(LeadContract, ALeadItsOwnerLeftForTheTeamsDaysGoesBackToThePoolAndTheHistorySaysSo) {
    // Days well before today: the server takes no time later than its own
    // from a worker (bob).
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       1000 * kDay;
    // Captures now by reference, so moving now moves the clock of every store given it.
    auto clock = [&now] { return now; };
    ann().setClock(clock);
    bob().setClock(clock);
    // The rule is set by ann on the file and by the admin on the server.
    auto manager = backend_->file() ? backend_->open("ann") : backend_->open("boss");
    manager->leads()->setClock(clock);
    EXPECT_EQ(ann().leadDays(), 7) << "the default";
    std::string why;
    ASSERT_TRUE(manager->leads()->setLeadDays(3, why)) << why;
    EXPECT_EQ(bob().leadDays(), 3);

    ASSERT_TRUE(ann().take("kept"));
    ASSERT_TRUE(ann().take("left"));
    // Timeline: both taken at t; kept updated at t+2d, restarting its days; at t+3d+1min left is 3
    // days and a minute old and lapses, while kept is 1 day and a minute old.
    now += 2 * kDay;
    ASSERT_TRUE(ann().update("kept", {LeadStatus::Working, {}, {}}));  // worked on: its days start again
    now += 1 * kDay + 60'000;  // "left" is 3 days and a minute old, "kept" 1 day
    // Any read applies the rule: bob's.
    EXPECT_EQ(bob().lead("left")->owner, "");
    EXPECT_EQ(bob().lead("kept")->owner, ann().me());
    EXPECT_EQ(bob().take("left").outcome, LeadResult::Done);
    const auto history = bob().leadHistory("left");
    // take, lapse, take: the lapse has no actor, goes from ann to nobody and is stamped with bob's
    // reading time.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1].action, "lapse");
    EXPECT_EQ(history[1].who, "");
    EXPECT_EQ(history[1].fromOwner, ann().me());
    EXPECT_EQ(history[1].toOwner, "");
    EXPECT_EQ(history[1].atMs, now);
    EXPECT_EQ(history[2].action, "take");

    // 0: never.
    ASSERT_TRUE(manager->leads()->setLeadDays(0, why)) << why;
    now += 400 * kDay;
    EXPECT_EQ(ann().lead("kept")->owner, ann().me());
    EXPECT_EQ(bob().lead("left")->owner, bob().me());
    EXPECT_FALSE(manager->leads()->setLeadDays(-1, why));
}

TEST_P(LeadContract, LeadsAndTheirHistoryOutliveTheKeywordsTheyWereFoundUnder) {
    // One company under two keywords is one lead.
    Store& s = *ann_;
    const std::string login = "shared-co";
    // The same login id recorded under two keywords becomes one lead.
    for (const char* utf8 : {"灯具", "照明"}) {
        const std::string k = gbkText(utf8);
        ASSERT_EQ(s.claimTask(k, ClaimMode::NewSearch).outcome, TaskClaim::Claimed);
        ASSERT_TRUE(s.recordQueue(k, {login}));
        ContactRecord r = numberedRecord("x");
        r[kLoginId] = login;
        ASSERT_TRUE(s.recordMember(k, 1, r, MemberState::Collected, 1));
    }
    ASSERT_TRUE(ann().take(login));
    ASSERT_TRUE(ann().update(login, {LeadStatus::Interested, std::string("note"), {}}));
    // Emptied and collected again, then removed: the lead stays.
    if (backend_->file()) {
        ASSERT_EQ(s.clear(gbkText("灯具")).outcome, TaskClaim::Claimed);
        ASSERT_EQ(s.remove(gbkText("照明")).outcome, TaskClaim::Claimed);
    } else {
        auto boss = backend_->open("boss");
        // ann's claims are let go first, and boss's afterwards, around boss's clear and remove,
        // which must report Claimed.
        s.releaseAll();
        ASSERT_EQ(boss->clear(gbkText("灯具")).outcome, TaskClaim::Claimed) << boss->location();
        ASSERT_EQ(boss->remove(gbkText("照明")).outcome, TaskClaim::Claimed);
        boss->releaseAll();
    }
    const auto lead = bob().lead(login);
    ASSERT_TRUE(lead);
    EXPECT_EQ(lead->owner, ann().me());
    EXPECT_EQ(lead->status, LeadStatus::Interested);
    // Two entries, the take and the update; clearing and removing the keywords added none.
    EXPECT_EQ(bob().leadHistory(login).size(), 2u);
}

TEST_P(LeadContract, CustomersAreMarkedOnceAndLeadsSinceAMarkComeInTheOrderTheyChanged) {
    auto manager = backend_->file() ? backend_->open("bob") : backend_->open("boss");
    ASSERT_TRUE(ann().take("a"));
    // The mark returned with the leads changed so far is positive after one take.
    const std::int64_t mark = ann().leadsSince(0).mark;
    EXPECT_GT(mark, 0);
    std::string why;
    // "b" appears twice but gets one customer entry; a keeps ann as owner while becoming Customer.
    ASSERT_TRUE(manager->leads()->markCustomers({"b", "a", "b", ""}, why)) << why;
    ASSERT_TRUE(ann().update("a", {{}, std::string("still mine"), {}}));
    const LeadsSince since = bob().leadsSince(mark);
    std::vector<std::string> order;
    for (const auto& l : since.leads) order.push_back(l.loginId);
    // Both a and b must come back once; the first two are sorted, so their order is not checked.
    std::vector<std::string> firstTwo(order.begin(), order.begin() + std::min<std::size_t>(2, order.size()));
    std::sort(firstTwo.begin(), firstTwo.end());
    EXPECT_EQ(firstTwo, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(order.size(), 2u) << "each lead once, as it is now";
    EXPECT_EQ(bob().lead("a")->status, LeadStatus::Customer);
    EXPECT_EQ(bob().lead("a")->owner, ann().me()) << "the owner stays";
    EXPECT_EQ(bob().lead("b")->status, LeadStatus::Customer);
    // Reading from the newer mark returns nothing more.
    EXPECT_TRUE(bob().leadsSince(since.mark).leads.empty());
    EXPECT_EQ(bob().leadHistory("b").size(), 1u);
    EXPECT_EQ(bob().leadHistory("b")[0].action, "customer");
    ASSERT_TRUE(manager->leads()->markCustomers({"a"}, why)) << why;
    // take, customer and the note update; marking a again adds no entry.
    EXPECT_EQ(bob().leadHistory("a").size(), 3u) << "a customer marked again: no change";
}

TEST_P(LeadContract, AnotherProgramsLeadChangeWakesTheChangeWaiter) {
    auto waiter = bob_->changeWaiter();
    ASSERT_TRUE(waiter);
    const std::int64_t mark = bob().leadsSince(0).mark;
    // Drains wake-ups already pending until a 50 ms wait comes back empty, so the next wake-up is
    // ann's take.
    while (waiter->wait(std::chrono::milliseconds(50))) {
    }
    ASSERT_TRUE(ann().take("woken"));
    const auto start = std::chrono::steady_clock::now();
    bool woke = false;
    // Waits in 500 ms slices for up to 10 seconds.
    while (!woke && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        woke = waiter->wait(std::chrono::milliseconds(500));
    EXPECT_TRUE(woke);
    const auto since = bob().leadsSince(mark);
    ASSERT_EQ(since.leads.size(), 1u);
    EXPECT_EQ(since.leads[0].owner, ann().me());
}

#ifndef _WIN32
// Two programs (child processes, each with its own store) take the same
// 100 leads at the same moments, round by round: each lead has one owner,
// and the loser is told who won.
TEST_P(LeadContract, TwoProgramsTakingOneLeadAtOnceNeverBothOwnIt) {
    // Shared anonymous memory, so both forked children see the same per-round counters, each
    // placed by placement new at 0.
    constexpr int kRounds = 100;
    // Round barriers shared by the two children.
    auto* arrived = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>) * kRounds,
                                                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(arrived, MAP_FAILED);
    for (int i = 0; i < kRounds; ++i) new (&arrived[i]) std::atomic<int>(0);
    const std::string people[2] = {"ann", "bob"};
    const std::string names[2] = {ann().me(), bob().me()};
    int pipes[2][2];
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(pipe(pipes[c]), 0);
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            close(pipes[c][0]);
            std::ostringstream out;
            {
                auto store = backend_->open(people[c]);
                LeadStore& leads = *store->leads();
                leads.lead("warm-up");
                for (int i = 0; i < kRounds; ++i) {
                    // Each child counts itself in and spins until both have arrived, so the two
                    // takes of a round start together.
                    arrived[i].fetch_add(1);
                    while (arrived[i].load() < 2) {
                    }
                    const LeadResult r = leads.take("race-" + std::to_string(i));
                    out << i << '\t' << static_cast<int>(r.outcome) << '\t' << r.holder << '\t'
                        << r.lead.owner << '\n';
                }
            }
            // The store's scope has closed; results are written in one go, and _exit ends the
            // child without running the inherited copy's exit handlers.
            const std::string text = out.str();
            const bool written = write(pipes[c][1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            _exit(written ? 0 : 3);
        }
        // The parent closes its write end, so read reaches end of file once the child has written
        // and exited.
        close(pipes[c][1]);
    }
    std::string results[2];
    for (int c = 0; c < 2; ++c) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipes[c][0], buffer, sizeof buffer)) > 0) results[c].append(buffer, static_cast<std::size_t>(n));
        close(pipes[c][0]);
        int status = 0;
        waitpid(children[c], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << people[c];
    }
    munmap(arrived, sizeof(std::atomic<int>) * kRounds);

    // outcome, holder, owner seen, per round and child.
    std::map<int, std::array<std::array<std::string, 3>, 2>> rounds;
    for (int c = 0; c < 2; ++c) {
        std::istringstream in(results[c]);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string round, outcome, holder, owner;
            std::getline(fields, round, '\t');
            std::getline(fields, outcome, '\t');
            std::getline(fields, holder, '\t');
            std::getline(fields, owner, '\t');
            rounds[std::stoi(round)][static_cast<std::size_t>(c)] = {outcome, holder, owner};
        }
    }
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds));
    const std::string done = std::to_string(static_cast<int>(LeadResult::Done));
    const std::string held = std::to_string(static_cast<int>(LeadResult::Held));
    int wins[2] = {0, 0};
    for (const auto& [i, r] : rounds) {
        SCOPED_TRACE("round " + std::to_string(i));
        // Exactly one child gets Done; the other gets Held naming the winner, the lead's owner is
        // the winner and its history keeps a single take.
        const bool first = r[0][0] == done, second = r[1][0] == done;
        ASSERT_NE(first, second) << "exactly one owner";
        const int winner = first ? 0 : 1, loser = 1 - winner;
        ++wins[winner];
        EXPECT_EQ(r[static_cast<std::size_t>(loser)][0], held);
        EXPECT_EQ(r[static_cast<std::size_t>(loser)][1], names[winner]) << "the loser is told who won";
        const std::string id = "race-" + std::to_string(i);
        EXPECT_EQ(ann().lead(id)->owner, names[winner]);
        const auto history = ann().leadHistory(id);
        ASSERT_EQ(history.size(), 1u) << "one take kept";
        EXPECT_EQ(history[0].who, names[winner]);
    }
    std::printf("[ race     ] %s won %d rounds, %s %d\n", names[0].c_str(), wins[0], names[1].c_str(), wins[1]);
}
#endif

std::vector<LeadBackendCase> leadBackends() {
    // File always runs; Server is added only when built with COLLECTOR_CONTRACT_POSTGRES.
    std::vector<LeadBackendCase> out = {{"File", [] { return std::make_unique<FileLeads>(); }}};
#ifdef COLLECTOR_CONTRACT_POSTGRES
    out.push_back({"Server", [] { return std::make_unique<ServerLeads>(); }});
#endif
    return out;
}

INSTANTIATE_TEST_SUITE_P(Backends, LeadContract, ::testing::ValuesIn(leadBackends()),
                         [](const ::testing::TestParamInfo<LeadBackendCase>& info) {
                             // Names the instances after the backend, as in
                             // Backends/LeadContract.Name/File.
                             return std::string(info.param.name);
                         });

#ifdef COLLECTOR_CONTRACT_POSTGRES
// The server's guard holds for any client, not only this program: a worker's
// own session cannot write another's lead, nor the history by hand.
TEST(ServerLeadGuard, AWorkersSessionCannotChangeAnothersLeadOrWriteTheHistory) {
    REQUIRE_PG_CLUSTER();
    ServerLeads backend;
    auto ann = backend.open("ann");
    ASSERT_TRUE(ann->leads()->take("guarded"));
    // A plain connection as bob, bypassing the store, so the server alone must refuse.
    pg::PgConnection bob(backend.location("bob"));
    bob.connect();
    const std::string s = pg::quotedIdentifier(backend.schema());
    struct Case {
        const char* what;
        std::string sql;
    } cases[] = {
        {"take another's", "UPDATE " + s + ".lead SET owner = session_user WHERE login_id = 'guarded'"},
        {"change another's", "UPDATE " + s + ".lead SET status = 3 WHERE login_id = 'guarded'"},
        {"insert for another", "INSERT INTO " + s + ".lead (login_id, owner) VALUES ('x', 'someone')"},
        {"write history", "INSERT INTO " + s + ".lead_history (login_id, at, who, action, from_status, "
                          "to_status, note) VALUES ('guarded', 0, 'x', 'take', 0, 0, '')"},
        {"drop history", "DELETE FROM " + s + ".lead_history"},
        {"set the rule", "INSERT INTO " + s + ".lead_rule VALUES ('lead-days', 1)"},
    };
    // Every statement, whether claiming, changing or inserting leads, writing or deleting history,
    // or setting the rule, must throw PgError.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(bob.exec(c.sql), pg::PgError);
    }
    // The rule run with a time far ahead sends back nobody's lead but by the
    // server's own clock.
    EXPECT_EQ(bob.exec("SELECT " + s + ".lapse_leads($1::text, $2::int8)",
                       pg::PgParams().text(backend.schema()).int64(4'000'000'000'000))
                  .int64(0, 0),
              0);
    // After all the refused attempts ann still owns the lead and its history holds just her take.
    EXPECT_EQ(ann->leads()->lead("guarded")->owner, ann->leads()->me());
    EXPECT_EQ(ann->leads()->leadHistory("guarded").size(), 1u);
}
#endif

}  // namespace
}  // namespace collector
