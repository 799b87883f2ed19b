// collector-web under load, as a child process over real stores:
//  list:     名单 over 100,000 companies (a database file) with 2,000 leads:
//            a page of 50 rows with a search term, timed at the server's door
//            (loopback HTTP), p50/p95/max; the same with a lead filter or a
//            word of a note; 跟进's figures; and the first page of 进度.
//  live:     50 pages following 进度 (server-sent events) while 4 workers
//            collect from the simulator into a throwaway PostgreSQL server:
//            the server's CPU and memory, and the delay from a row stored (seen
//            by a poller of the table every 10 ms) to the count shown on every
//            page, p50/p99/max.
//   web_bench [--only list,live] [--companies N] [--pages N] [--workers N]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "marketsim/marketsim.h"
#include "pg_test_cluster.h"
#include "store/postgres/pg_connection.h"

extern char** environ;

namespace {

using namespace collector;
using Clock = std::chrono::steady_clock;

// Keeps ASCII letters, digits and -._ and writes every other byte as %XX, so each byte of a
// multi-byte UTF-8 character gets its own escape and a space becomes %20.
std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector is taken by value and sorted. An empty one gives 0; otherwise it is the nearest rank.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Index p·(n−1) rounded: 225 times at p 0.95 give 212.8 + 0.5, so index 213; p 1 gives the
    // largest.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// A child with its output thrown away; its pid.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // argv[0] must be a path, since posix_spawn does not search PATH; the extra env entries follow
    // the inherited environment, and stdin, stdout and stderr go to /dev/null. Returns -1 if the
    // spawn fails.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, for example when killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    const pid_t pid = spawn(std::move(args), env);
    // -1 also when the child could not be started.
    return pid > 0 ? waitFor(pid) : -1;
}

// collector-web --add-user NAME with the password on its standard input.
int addUser(const std::vector<std::string>& storeArgs, const std::vector<std::string>& env) {
    // sh gets COLLECTOR_WEB_PATH as $0 and the store arguments as $@, so the command runs
    // collector-web with them and user bench, reading the password that Web::start logs in with.
    std::string cmd = "printf 'Pass-word-1\\n' | \"$0\" \"$@\" --add-user bench";
    std::vector<std::string> args = {"/bin/sh", "-c", cmd, COLLECTOR_WEB_PATH};
    args.insert(args.end(), storeArgs.begin(), storeArgs.end());
    return run(args, env);
}

// Owns one collector-web child: start launches it and logs in, and the destructor sends SIGTERM
// and waits for it.
struct Web {
    pid_t pid = -1;
    int port = 0;
    std::string cookie;
    ~Web() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitFor(pid);
        }
    }
    bool start(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // A fresh free port for each start, given to the server with --listen.
        port = testing::PgTestCluster::unusedTcpPort();
        args.insert(args.begin(), COLLECTOR_WEB_PATH);
        args.push_back("--listen");
        args.push_back("127.0.0.1:" + std::to_string(port));
        pid = spawn(args, env);
        // Tries to log in every 100 ms, up to 300 times (about 30 s); a 303 redirect means the
        // server is up and the user accepted.
        for (int i = 0; i < 300; ++i) {
            httplib::Client c("127.0.0.1", port);
            auto r = c.Post("/login", "name=bench&password=Pass-word-1", "application/x-www-form-urlencoded");
            if (r && r->status == 303) {
                const std::string set = r->get_header_value("Set-Cookie");
                // Only the name=value part before the first ';' is kept for the Cookie header.
                cookie = set.substr(0, set.find(';'));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    double cpuSeconds() const { return bench::processTreeCpuSeconds(pid); }
    long rssKiB(const char* field) const {
        const std::string s = bench::procText("/proc/" + std::to_string(pid) + "/status");
        const auto p = s.find(field);
        // Finds a field such as "VmRSS:" in /proc/PID/status and reads the number after it, in
        // KiB; -1 if the field is absent.
        return p == std::string::npos ? -1 : std::atol(s.c_str() + p + std::strlen(field) + 1);
    }
};

void listBench(std::size_t companies, const std::string& dir) {
    const std::string db = dir + "/list.mdb";
    const auto t0 = Clock::now();
    // At most 2000 leads, and never more than there are companies.
    const std::size_t leads = std::min<std::size_t>(2000, companies);
    if (run({WEB_FILL_PATH, db, std::to_string(companies), "1", std::to_string(leads)}) != 0) {
        std::fprintf(stderr, "web_bench: the store could not be filled\n");
        return;
    }
    std::printf("list: %zu companies and %zu leads written in %.1f s\n", companies, leads,
                std::chrono::duration<double>(Clock::now() - t0).count());
    // The user is made before the server starts, so its first login can succeed.
    if (addUser({"--db", db}, {}) != 0) return;
    Web web;
    const auto started = Clock::now();
    if (!web.start({"--db", db})) {
        std::fprintf(stderr, "web_bench: collector-web did not start\n");
        return;
    }
    httplib::Client c("127.0.0.1", web.port);
    c.set_keep_alive(true);
    const httplib::Headers h = {{"Cookie", web.cookie}};
    // Until the list has been read (the first read after start).
    for (;;) {
        auto r = c.Get("/api/list", h);
        // Polled until the answer's total equals the company count, so the timed requests below
        // run against the fully read list.
        if (r && r->body.find("\"total\":" + std::to_string(companies)) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("list: read by the server %.1f s after start; server memory %ld MiB\n",
                std::chrono::duration<double>(Clock::now() - started).count(), web.rssKiB("VmRSS:") / 1024);
    // Search terms as people type them: a name, a number, a login, a town,
    // with paging and sorting mixed in.
    std::mt19937 rng(7);
    // Unsorted and sorted requests are timed apart: sorted ones are those with i % 4 == 3, 75 of
    // the 300.
    std::vector<double> times;
    std::vector<double> sortedTimes;
    for (int i = 0; i < 300; ++i) {
        // A fixed seed of 7 gives the same terms on every run.
        const std::size_t n = rng() % companies;
        std::string term;
        switch (i % 5) {
        case 0: term = "公司 0-" + std::to_string(n); break;
        case 1: term = "0571-" + std::to_string(80000000 + n); break;
        case 2: term = "m" + std::to_string(n % 1000); break;
        case 3: term = "杭州市 " + std::to_string(n % 100); break;
        default: term = "联系人" + std::to_string(n % 10000); break;
        }
        std::string path = "/api/list?q=" + percentEncoded(term) + "&page=" + std::to_string(i % 3);
        const bool sorted = i % 4 == 3;
        // Sort column i % 12; i % 8 == 7 implies i % 4 == 3, so half the sorted requests are
        // descending.
        if (sorted) path += "&sort=" + std::to_string(i % 12) + (i % 8 == 7 ? "&desc=1" : "");
        const auto a = Clock::now();
        auto r = c.Get(path, h);
        const double t = ms(Clock::now() - a);
        // Any failed request ends the whole list part at once.
        if (!r || r->status != 200) {
            std::fprintf(stderr, "web_bench: a list request failed\n");
            return;
        }
        (sorted ? sortedTimes : times).push_back(t);
    }
    std::printf("list: a page of 50 with a search term, %zu requests: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                times.size(), percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1));
    std::printf("list: the same sorted by a column, %zu requests: p50 %.1f ms, p95 %.1f ms, max %.1f ms "
                "(the first sort by each column builds its order)\n",
                sortedTimes.size(), percentile(sortedTimes, 0.5), percentile(sortedTimes, 0.95), percentile(sortedTimes, 1));
    // The lead filters and notes: a status, an owner's due leads, a word of a
    // note, and 跟进's figures.
    std::vector<double> leadTimes, summaryTimes;
    for (int i = 0; i < 100; ++i) {
        std::string path;
        switch (i % 4) {
        // Status 1 to 3 by turn, on pages 0 to 2.
        case 0: path = "/api/list?status=" + std::to_string(1 + i % 3) + "&page=" + std::to_string(i % 3); break;
        case 1: path = "/api/list?due=1&status=all"; break;
        case 2: path = "/api/list?q=" + percentEncoded("跟进记录 " + std::to_string(rng() % leads)); break;
        default: path = "/api/list?pool=1&q=" + percentEncoded("联系人" + std::to_string(rng() % 10000)); break;
        }
        // Each round times a list request and a /api/leads request apart, each into its own
        // series.
        auto a = Clock::now();
        auto r = c.Get(path, h);
        leadTimes.push_back(ms(Clock::now() - a));
        a = Clock::now();
        auto l = c.Get("/api/leads", h);
        summaryTimes.push_back(ms(Clock::now() - a));
        if (!r || r->status != 200 || !l || l->status != 200) {
            std::fprintf(stderr, "web_bench: a lead request failed\n");
            return;
        }
    }
    std::printf("list: a page of 50 with a lead filter or a word of a note, %zu requests: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                leadTimes.size(), percentile(leadTimes, 0.5), percentile(leadTimes, 0.95), percentile(leadTimes, 1));
    std::printf("leads: 跟进's figures (/api/leads), %zu requests: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                summaryTimes.size(), percentile(summaryTimes, 0.5), percentile(summaryTimes, 0.95), percentile(summaryTimes, 1));
    // The first page of 进度: the page, its script and style, and its figures.
    std::vector<double> first;
    for (int i = 0; i < 50; ++i) {
        // A new client per load, so each time includes opening the connection; the four requests'
        // times are summed into one load.
        httplib::Client fresh("127.0.0.1", web.port);
        const auto a = Clock::now();
        bool ok = true;
        for (const char* p : {"/", "/static/app.css", "/static/app.js", "/api/progress"}) {
            auto r = fresh.Get(p, h);
            ok = ok && r && r->status == 200;
        }
        first.push_back(ms(Clock::now() - a));
        if (!ok) {
            std::fprintf(stderr, "web_bench: the 进度 page failed\n");
            return;
        }
    }
    std::printf("progress: the first page (/, its style and script, /api/progress), %zu loads: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                first.size(), percentile(first, 0.5), percentile(first, 0.95), percentile(first, 1));
    std::printf("list: server CPU %.1f s in all, memory now %ld MiB, peak %ld MiB\n", web.cpuSeconds(),
                web.rssKiB("VmRSS:") / 1024, web.rssKiB("VmHWM:") / 1024);
}

// The sum of every "collected": of a progress event.
long collectedIn(const std::string& json) {
    long sum = 0;
    // Each "collected": key is 12 characters, so the number starts 12 past its match; every match
    // in the event is added.
    for (std::size_t p = json.find("\"collected\":"); p != std::string::npos; p = json.find("\"collected\":", p + 1))
        sum += std::atol(json.c_str() + p + 12);
    return sum;
}

void liveBench(int pages, int workers) {
    testing::PgTestCluster cluster;
    if (!cluster.ok()) {
        std::fprintf(stderr, "web_bench: no PostgreSQL server: %s\n", cluster.error().c_str());
        return;
    }
    const std::string location = cluster.location();
    // Every child here gets this schema; the poller's query reads the same schema.
    const std::vector<std::string> env = {"COLLECTOR_STORE_SCHEMA=web_bench"};
    marketsim::Options o;
    o.members = 150;
    o.latencyMs = 20;
    marketsim::Simulator sim(o);
    if (!sim.start()) return;
    const Settings s = sim.settings();
    std::vector<std::string> workEnv = env;
    workEnv.push_back("COLLECTOR_SEARCH_HOST=" + s.searchHost);
    workEnv.push_back("COLLECTOR_CARD_HOST=" + s.cardHost);
    workEnv.push_back("COLLECTOR_MEMBER_DOMAIN=" + s.memberDomain);
    // Two keywords per worker: 4 workers enqueue kw0 to kw7.
    const int keywords = 2 * workers;
    std::vector<std::string> enqueue = {COLLECTOR_CLI_PATH, "--store", location, "--enqueue"};
    for (int k = 0; k < keywords; ++k) enqueue.push_back("kw" + std::to_string(k));
    if (run(enqueue, env) != 0 || addUser({"--store", location}, env) != 0) {
        std::fprintf(stderr, "web_bench: the team store could not be prepared\n");
        return;
    }
    // The superuser of the throwaway server is no viewer: asked for explicitly.
    Web web;
    if (!web.start({"--store", location, "--allow-writer-login"}, env)) {
        std::fprintf(stderr, "web_bench: collector-web did not start\n");
        return;
    }
    // The pages: each follows the events and notes when each total was shown.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    // One series per page of (time shown, total), appended by that page's thread under mutex.
    std::vector<std::vector<std::pair<Clock::time_point, long>>> shown(static_cast<std::size_t>(pages));
    std::vector<std::thread> followers;
    std::atomic<int> connected{0};
    for (int i = 0; i < pages; ++i) {
        followers.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", web.port);
            c.set_read_timeout(60, 0);
            std::string buffer;
            bool counted = false;
            // The content receiver runs on each chunk; returning false once stop is set ends the
            // stream.
            c.Get("/api/events", {{"Cookie", web.cookie}}, [&](const char* data, std::size_t n) {
                // A page counts as connected at its first chunk, which the main thread waits for
                // before measuring.
                if (!counted) ++connected, counted = true;
                buffer.append(data, n);
                // Events end at a blank line; one chunk may hold several or part of one, so the
                // unfinished tail stays in the buffer.
                for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    const std::string event = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    if (event.rfind("event: progress", 0) == 0) {
                        const long total = collectedIn(event);
                        std::lock_guard lock(mutex);
                        shown[static_cast<std::size_t>(i)].emplace_back(Clock::now(), total);
                    }
                }
                return !stop;
            });
        });
    }
    while (connected < pages) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // CPU is counted from when every page is connected.
    const double cpu0 = web.cpuSeconds();
    // The store's count, every 10 ms, on a session of its own.
    std::vector<std::pair<Clock::time_point, long>> stored;
    std::thread poller([&] {
        pg::PgConnection c(location);
        long last = -1;
        while (!stop) {
            // A failed query is skipped; the next poll 10 ms later tries again.
            try {
                const long n = static_cast<long>(c.exec("SELECT count(*) FROM web_bench.contact_row").int64(0, 0));
                // Only changes are kept, each with the time the poller first saw it, so stored is
                // a rising series of counts.
                if (n != last) stored.emplace_back(Clock::now(), n), last = n;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w)
        pids.push_back(spawn({COLLECTOR_CLI_PATH, "--store", location, "--work"}, workEnv));
    // The timed span ends when the last worker exits.
    for (const pid_t p : pids) waitFor(p);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the last counts reach the pages
    const double cpu = web.cpuSeconds() - cpu0;
    stop = true;
    poller.join();
    // The followers end at their next event or keep-alive: the server's stop ends them.
    const long rss = web.rssKiB("VmRSS:"), peak = web.rssKiB("VmHWM:");
    kill(web.pid, SIGTERM);
    for (auto& f : followers) f.join();
    std::vector<double> delays;
    std::size_t missing = 0;
    // For each stored count above zero and each page, the delay is the time to that page's first
    // total at least as large, clamped at 0: count 120 seen at t and shown as 125 at t + 40 ms
    // gives 40 ms. A page that never reached it counts as missing.
    for (const auto& [when, n] : stored) {
        if (n <= 0) continue;
        for (const auto& page : shown) {
            const auto it = std::find_if(page.begin(), page.end(), [&](const auto& e) { return e.second >= n; });
            if (it == page.end()) ++missing;
            else delays.push_back(std::max(0.0, ms(it->first - when)));
        }
    }
    std::printf("live: %d workers collected %ld rows of %d keywords in %.1f s; %d pages followed 进度\n", workers,
                stored.empty() ? 0 : stored.back().second, keywords, seconds, pages);
    // CPU over the collection plus the 3 s wait: 1.5 s over 30 s prints 5%.
    std::printf("live: server CPU %.2f s over %.1f s (%.0f%% of one core), memory %ld MiB (peak %ld MiB)\n", cpu,
                seconds + 3, 100 * cpu / (seconds + 3), rss / 1024, peak / 1024);
    std::printf("live: row stored -> count shown, %zu (count, page) pairs: p50 %.0f ms, p99 %.0f ms, max %.0f ms; never shown %zu\n",
                delays.size(), percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1), missing);
    std::printf("live: load average %s\n", bench::loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string only = "list,live";
    std::size_t companies = 100000;
    int pages = 50, workers = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes the next argument; an unknown option or one with no value prints the
        // usage and exits with 2.
        if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--companies" && i + 1 < argc) companies = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--pages" && i + 1 < argc) pages = std::atoi(argv[++i]);
        else if (a == "--workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: web_bench [--only list,live] [--companies N] [--pages N] [--workers N]\n");
            return 2;
        }
    }
    // SIGPIPE is ignored, so writing to a socket whose other end has closed gives an error instead
    // of ending the program.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/web_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 1;
    // Parts are chosen by substring: any --only text containing "list" or "live" runs that part.
    if (only.find("list") != std::string::npos) listBench(companies, dir);
    if (only.find("live") != std::string::npos) liveBench(pages, workers);
    std::filesystem::remove_all(dir);
    return 0;
}
