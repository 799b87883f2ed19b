// Reloading a stored keyword into a task view, on the database file and on a
// PostgreSQL server: through Store::rows() and ContactTableModel::setRows()
// (timed apart), the store's streamed read alone (Store::readRows() into a
// sink that drops each row), and ContactTableModel::reload(), the window's
// way, which packs each row as the store reads it. The model has the view's
// filter model and a table view attached, as in the window.
//
//   reload_bench [rows] [--reps R] [--only file,socket,tcp]
//                                    default 100000 rows, 5 repetitions
//
// The keyword is made as a task makes it: its queue, then each member's row
// with its state (in batches of 1000). Every read is checked: as many rows
// as members, in queue order (the first read: each field as written).
// Figures: best and median of R runs, milliseconds. Goals for a reload:
// <= 250 ms on the file, <= 400 ms from the server.
//
// The server is a throwaway one of this run, reached on its Unix socket
// ("socket") and on 127.0.0.1 ("tcp", as a team's machines reach it); or
// COLLECTOR_STORE when set (in a schema of its own, dropped at the end).
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <unistd.h>

#include <QApplication>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pg_test_cluster.h"
#include "shell/contact_filter_model.h"
#include "shell/contact_table_model.h"
#include "shell/lead_book.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_location.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

using namespace collector;
using Clock = std::chrono::steady_clock;

namespace {

using collector::bench::loadAverage;
using collector::bench::median;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string memberId(std::size_t position) { return "member" + std::to_string(position); }

// The keyword's queue and rows, written as a task writes them.
bool fill(Store& store, const std::string& keyword, int rows) {
    if (store.claimTask(keyword, ClaimMode::NewSearch).outcome != TaskClaim::Claimed) return false;
    std::vector<std::string> queue;
    for (int i = 1; i <= rows; ++i) queue.push_back(memberId(static_cast<std::size_t>(i)));
    if (!store.apply({StateWrite::queueOf(keyword, queue)}).at(0)) return false;
    std::vector<StateWrite> writes;
    for (int i = 1; i <= rows; ++i) {
        ContactRecord r = bench::sampleRecord(i);
        r[kLoginId] = memberId(static_cast<std::size_t>(i));
        // Every twentieth member has no fax and no mobile number.
        if (i % 20 == 0) r[kFax].clear(), r[kMobile].clear();
        writes.push_back(StateWrite::member(keyword, static_cast<std::size_t>(i), r, MemberState::Collected, 1, {}));
        if (writes.size() == 1000 || i == rows) {
            for (const bool ok : store.apply(writes))
                if (!ok) return false;
            writes.clear();
        }
    }
    store.release(keyword);
    return true;
}

// Rows in queue order; each as written when `whole` (else their login IDs).
bool rowsAsWritten(const std::vector<ContactRecord>& rows, int expected, bool whole) {
    if (rows.size() != static_cast<std::size_t>(expected)) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i][kLoginId] != memberId(i + 1)) return false;
        if (!whole) continue;
        const ContactRecord& r = rows[i];
        ContactRecord want = bench::sampleRecord(static_cast<long>(i + 1));
        want[kLoginId] = memberId(i + 1);
        if ((i + 1) % 20 == 0) want[kFax].clear(), want[kMobile].clear();
        if (r != want) return false;
    }
    return true;
}

// The view of a task page: the table view over the filter model over the
// task's model, as the window makes them.
struct TaskView {
    QTableView view;
    ContactTableModel* model = new ContactTableModel(&view);
    ContactFilterModel* shown = new ContactFilterModel(model, &view);
    TaskView() {
        view.resize(800, 400);
        view.setModel(shown);
    }
};

// Reads each row and lets it go (the store's side of a streamed reload).
struct Discard final : RowSink {
    std::size_t rows = 0;
    void begin(std::size_t) override { rows = 0; }
    void row(std::size_t, ContactRecord&) override { ++rows; }
};

struct Times {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    std::string text() const {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%6.1f / %-6.1f", best(), median(ms));
        return buf;
    }
};

void measure(const char* name, Store& store, int rows, int reps, pid_t server = 0) {
    const std::string keyword = "reload" + std::to_string(rows);
    const auto t0 = Clock::now();
    if (!fill(store, keyword, rows)) {
        std::printf("%-6s | the keyword could not be made\n", name);
        return;
    }
    const double fillSeconds = msSince(t0) / 1000.0;
    Times read, model, total, streamRead, streamed, streamedCpu;
    bool allRight = true;
    for (int rep = 0; rep < reps; ++rep) {
        {
            // Through rows(): every record, then the model packs them.
            TaskView page;
            const auto start = Clock::now();
            std::vector<ContactRecord> got = store.rows(keyword);
            const double readMs = msSince(start);
            allRight = allRight && rowsAsWritten(got, rows, rep == 0);
            const auto between = Clock::now();
            page.model->setRows(std::move(got));
            const double modelMs = msSince(between);
            allRight = allRight && page.shown->rowCount() == rows;
            read.add(readMs);
            model.add(modelMs);
            total.add(readMs + modelMs);
        }
        {
            Discard discard;
            const auto start = Clock::now();
            const std::size_t n = store.readRows(keyword, discard);
            streamRead.add(msSince(start));
            allRight = allRight && n == static_cast<std::size_t>(rows) && discard.rows == n;
        }
        {
            // Through readRows(): each row packed as it is read (the window's reload).
            TaskView page;
            const double cpu0 = bench::cpuSeconds(), server0 = bench::processTreeCpuSeconds(server);
            const auto start = Clock::now();
            page.model->reload(store, keyword);
            streamed.add(msSince(start));
            const double server1 = bench::processTreeCpuSeconds(server);
            streamedCpu.add((bench::cpuSeconds() - cpu0 + (server0 >= 0 && server1 >= 0 ? server1 - server0 : 0)) *
                            1000.0);
            allRight = allRight && page.shown->rowCount() == rows &&
                       page.model->record(0)[kLoginId] == memberId(1) &&
                       page.model->record(static_cast<std::size_t>(rows) - 1)[kLoginId] ==
                           memberId(static_cast<std::size_t>(rows)) &&
                       page.model->record(static_cast<std::size_t>(rows) / 2) ==
                           [&] {
                               const std::size_t i = static_cast<std::size_t>(rows) / 2 + 1;
                               ContactRecord want = bench::sampleRecord(static_cast<long>(i));
                               want[kLoginId] = memberId(i);
                               if (i % 20 == 0) want[kFax].clear(), want[kMobile].clear();
                               return want;
                           }();
        }
    }
    std::printf("%-6s | %6d | %6.1f | %s | %s | %s | %s | %s | %s | %s\n", name, rows, fillSeconds,
                read.text().c_str(), model.text().c_str(), total.text().c_str(), streamRead.text().c_str(),
                streamed.text().c_str(), streamedCpu.text().c_str(), allRight ? "yes" : "NO");
    std::fflush(stdout);

    // With the team's leads: one member in 40 taken, one in 80 of them with
    // a status and a note; the page reads every lead, then reloads with the
    // lead columns (as the window opens a store and a page).
    if (LeadStore* leads = store.leads()) {
        const auto l0 = Clock::now();
        std::size_t taken = 0;
        for (int i = 1; i <= rows; i += 40) {
            const std::string id = memberId(static_cast<std::size_t>(i));
            if (leads->take(id)) ++taken;
            if (i % 80 == 1) leads->update(id, {LeadStatus::Interested, std::string("called\nagain"), std::string("2026-12-20")});
        }
        const double leadFill = msSince(l0) / 1000.0;
        Times leadRead, withLeads;
        bool leadsRight = true;
        for (int rep = 0; rep < reps; ++rep) {
            TaskView page;
            LeadBook book;
            page.model->setLeadBook(&book);
            const auto start = Clock::now();
            LeadsSince all = leads->leadsSince(0);
            const std::size_t n = all.leads.size();
            book.reset(std::move(all.leads), leads->me());
            leadRead.add(msSince(start));
            const auto between = Clock::now();
            page.model->reload(store, keyword);
            page.view.viewport()->repaint();
            withLeads.add(msSince(between));
            leadsRight = leadsRight && n == taken && page.shown->rowCount() == rows &&
                         page.model->leadText(0, LeadBook::Owner) == leads->me() &&
                         page.model->leadText(1, LeadBook::Status) == std::string_view("新线索");
        }
        std::printf("%-6s   with %zu leads (made in %.1f s): all leads read %s ms, reload() with the lead columns "
                    "and a paint %s ms (goal <= 300), right: %s\n",
                    name, taken, leadFill, leadRead.text().c_str(), withLeads.text().c_str(), leadsRight ? "yes" : "NO");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int rows = 100000, reps = 5;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            for (std::string n; std::getline(names, n, ',');) only.insert(n);
        } else if (std::atoi(arg.c_str()) > 0) {
            rows = std::atoi(arg.c_str());
        } else {
            std::fprintf(stderr, "usage: reload_bench [rows] [--reps R] [--only file,socket,tcp]\n");
            return 2;
        }
    }
    auto wanted = [&only](const char* name) { return only.empty() || only.count(name) > 0; };
    QApplication app(argc, argv);

    std::printf("milliseconds, best / median of %d\n", reps);
    std::printf("%-6s | %6s | %6s | %-15s | %-15s | %-15s | %-15s | %-15s | %-15s | %s\n", "store", "rows",
                "make s", "rows()", "setRows()", "rows()+setRows", "readRows() only", "reload()", "reload() CPU",
                "rows right");
    std::printf("       (the window reloads with reload(): readRows() packing each row into the model;\n"
                "        goals for a reload: <= 250 ms on the file, <= 400 ms from the server; its CPU is\n"
                "        this process's and, for a throwaway server, the server's; load average %s)\n",
                loadAverage().c_str());

    char pattern[] = "/tmp/reload-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    if (wanted("file")) {
        SqliteStore file(dir + "/date/lingshishuj.mdb");
        if (!file.ok()) {
            std::fprintf(stderr, "reload_bench: %s\n", file.error().c_str());
            return 1;
        }
        measure("file", file, rows, reps);
    }

    if (wanted("socket") || wanted("tcp")) {
        std::unique_ptr<testing::PgTestCluster> cluster;
        std::vector<std::pair<std::string, std::string>> locations;  // name, location
        pid_t postmaster = 0;
        const char* env = std::getenv("COLLECTOR_STORE");
        if (env && *env) {
            locations.emplace_back("server", env);
            std::printf("server: %s\n", pg::redactedLocation(env).c_str());
        } else {
            cluster = std::make_unique<testing::PgTestCluster>(testing::PgTestCluster::Options{.tcp = true});
            if (!cluster->ok()) {
                std::fprintf(stderr, "reload_bench: %s\n", cluster->error().c_str());
                return 1;
            }
            std::ifstream pidFile(cluster->socketDir() + "/data/postmaster.pid");
            pidFile >> postmaster;
            // A password for the logins on 127.0.0.1 (the socket trusts).
            const std::string password = "bench" + std::to_string(getpid());
            pg::PgConnection admin(cluster->location());
            admin.exec("ALTER USER postgres PASSWORD '" + password + "'");
            if (wanted("socket")) locations.emplace_back("socket", cluster->location());
            if (wanted("tcp"))
                locations.emplace_back("tcp", "host=127.0.0.1 port=" + std::to_string(cluster->tcpPort()) +
                                                  " user=postgres dbname=postgres password=" + password);
        }
        const std::string schema = "reload_bench_" + std::to_string(getpid());
        for (const auto& [name, location] : locations) {
            PostgresStore server(location, schema);
            if (!server.ok()) {
                std::fprintf(stderr, "reload_bench: %s\n", server.error().c_str());
                return 1;
            }
            // A keyword of its own per connection kind (made afresh each time).
            server.remove("reload" + std::to_string(rows));
            measure(name.c_str(), server, rows, reps, postmaster);
        }
        if (!locations.empty()) {
            // How the server runs the read (the statement of PostgresStore::readRows).
            try {
                pg::PgConnection c(locations.front().second);
                const std::string s = pg::quotedIdentifier(schema);
                const pg::PgResult plan = c.exec(
                    "EXPLAIN (ANALYZE, BUFFERS) SELECT position, company, person, login_id, department, "
                    "title, salutation, telephone, fax, mobile, address, postcode, web_site FROM " + s +
                        ".contact_row WHERE keyword_id = (SELECT id FROM " + s +
                        ".keyword WHERE name_hash = sha256($1::bytea))",
                    pg::PgParams().bytes(pg::keywordKey("reload" + std::to_string(rows))));
                std::printf("the server's plan of the read:\n");
                for (int i = 0; i < plan.rows(); ++i) std::printf("  %s\n", plan.text(i, 0).c_str());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "reload_bench: EXPLAIN: %s\n", e.what());
            }
        }
        try {
            pg::PgConnection admin(locations.front().second);
            admin.exec("DROP SCHEMA IF EXISTS " + pg::quotedIdentifier(schema) + " CASCADE");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reload_bench: dropping the schema: %s\n", e.what());
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
