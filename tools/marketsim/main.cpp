// marketsim: the marketplace and update-server simulator as a program. Prints
// where it listens and the environment lines that point the collector at it,
// then serves until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the
// console's end).

#ifdef _WIN32
#include <windows.h>

#include <future>
#include <mutex>
#else
#include <pthread.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform.h"
#include "marketsim.h"

namespace {

using collector::marketsim::FailKind;
using collector::marketsim::Options;

constexpr const char* kUsage =
    "usage: marketsim --port N [--members N] [--latency-ms N] [--seed N] [--generation G]\n"
    "                 [--faults drop=R,delay=R,garbage=R,oversize=R,silent=R,delay-ms=N,\n"
    "                           status429=R,status500=R,status503=R,retry-after=N,\n"
    "                           retry-after-503=on|off,retry-after-date=on|off,\n"
    "                           failfirst=K,failfirst-kind=drop|429|500|503|mixed,\n"
    "                           busy=S,search-status=N,card-status=N,contact-status=N]\n"
    "                 [--throttle REQUESTS_PER_S] [--proxy-port N]\n"
    "                 [--update-version V] [--update-file PATH --update-sig PATH]\n"
    "                 [--update-notice PATH] [--update-rate BYTES_PER_S] [--update-ranges on|off]\n"
    "                 [--update-length on|off] [--update-drop-mid R] [--update-wrong-length on|off]\n"
    "  --port 0 picks a free port. Rates R are chances in [0,1] per request (the\n"
    "  marketplace faults add up to 1 at most). An empty --update-version makes\n"
    "  /up.txt answer 404. --update-rate limits each download connection.\n"
    "  failfirst=K fails the first K tries of each URL as failfirst-kind (503 by\n"
    "  default; mixed: one in ten 429, the rest drops, 500s and 503s). busy=S answers\n"
    "  503 with Retry-After for the first S seconds. search-status=N (and card-,\n"
    "  contact-) answers every request of that route with the error status N.\n"
    "  --throttle limits the requests per second per Host (429 beyond).\n"
    "  --proxy-port also starts a forward proxy to this machine's origins.\n"
    "  --generation G serves the result pages as they are G changes later: each\n"
    "  change drops 2 members of a page and names 3 new ones (default 0).\n";

// Usage errors exit with 2, while --help exits with 0 and a port that cannot be listened on gives
// 1 from main.
[[noreturn]] void usageError(const std::string& why) {
    std::cerr << "marketsim: " << why << "\n" << kUsage;
    std::exit(2);
}

// The end pointer must reach the end of the text, so "12x" and "" are refused. A value too large
// for strtoll comes back clamped and then fails the max check, as does "--port 70000".
long long integer(const std::string& option, const std::string& text, long long min, long long max) {
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < min || n > max)
        usageError("bad value for " + option + ": '" + text + "'");
    return n;
}

// The bounds are written as !(in range), so a "nan" that strtod accepts fails the check too.
double rate(const std::string& name, const std::string& text) {
    char* end = nullptr;
    const double r = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(r >= 0.0 && r <= 1.0))
        usageError("bad rate for " + name + ": '" + text + "' (a number from 0 to 1)");
    return r;
}

bool onOff(const std::string& option, const std::string& text) {
    if (text == "on") return true;
    if (text == "off") return false;
    // usageError never returns, so no value is needed after it.
    usageError("bad value for " + option + ": '" + text + "' (on or off)");
}

FailKind failKind(const std::string& text) {
    if (text == "drop") return FailKind::Drop;
    if (text == "429") return FailKind::Status429;
    if (text == "500") return FailKind::Status500;
    if (text == "503") return FailKind::Status503;
    if (text == "mixed") return FailKind::Mixed;
    usageError("bad value for failfirst-kind: '" + text + "' (drop, 429, 500, 503 or mixed)");
}

double requestsPerSecond(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double r = std::strtod(text.c_str(), &end);
    // Zero, negatives and NaN are refused; 1e6 requests per second is the ceiling.
    if (text.empty() || *end != '\0' || !(r > 0.0 && r <= 1e6))
        usageError("bad value for " + option + ": '" + text + "' (requests per second, above 0)");
    return r;
}

double seconds(const std::string& name, const std::string& text) {
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    // From 0 up to one day (86400 s); NaN is refused by the same negated check.
    if (text.empty() || *end != '\0' || !(s >= 0.0 && s <= 86'400.0))
        usageError("bad value for " + name + ": '" + text + "' (seconds)");
    return s;
}

// An error status a route answers with: 400 to 599.
int errorStatus(const std::string& name, const std::string& text) {
    return static_cast<int>(integer(name, text, 400, 599));
}

// Items are name=value separated by commas; a repeated name overwrites the earlier value.
// "drop=0.1,,delay=0.2" yields an empty item with no '=', which is an error, while a single
// trailing comma yields no item at all.
void parseFaults(const std::string& spec, collector::marketsim::Faults& f) {
    std::stringstream items(spec);
    std::string item;
    while (std::getline(items, item, ',')) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) usageError("bad fault '" + item + "'");
        const std::string name = item.substr(0, eq);
        // The value is everything after the first '=', so "delay-ms=5=6" reaches integer as "5=6"
        // and is refused.
        const std::string value = item.substr(eq + 1);
        if (name == "drop") f.drop = rate(name, value);
        else if (name == "delay") f.delay = rate(name, value);
        else if (name == "garbage") f.garbage = rate(name, value);
        else if (name == "oversize") f.oversize = rate(name, value);
        else if (name == "silent") f.silent = rate(name, value);
        else if (name == "delay-ms") f.delayMs = static_cast<int>(integer("delay-ms", value, 0, 3'600'000));
        else if (name == "status429") f.status429 = rate(name, value);
        else if (name == "status500") f.status500 = rate(name, value);
        else if (name == "status503") f.status503 = rate(name, value);
        else if (name == "retry-after") f.retryAfterSeconds = static_cast<int>(integer(name, value, 0, 86'400));
        else if (name == "retry-after-503") f.retryAfterOn503 = onOff(name, value);
        else if (name == "retry-after-date") f.retryAfterDate = onOff(name, value);
        else if (name == "failfirst") f.failFirst = static_cast<int>(integer(name, value, 0, 1'000'000));
        else if (name == "failfirst-kind") f.failKind = failKind(value);
        else if (name == "busy") f.busySeconds = seconds(name, value);
        else if (name == "search-status") f.searchStatus = errorStatus(name, value);
        else if (name == "card-status") f.cardStatus = errorStatus(name, value);
        else if (name == "contact-status") f.contactStatus = errorStatus(name, value);
        else usageError("unknown fault '" + name + "'");
    }
    // The check runs after all items, on the eight per-request rates only. The 1e-9 slack lets 0.1
    // + 0.2 + 0.7 pass despite rounding. Several --faults options fill the same Faults, so each
    // check covers the rates set so far.
    if (f.drop + f.delay + f.garbage + f.oversize + f.silent + f.status429 + f.status500 + f.status503 >
        1.0 + 1e-9)
        usageError("the fault rates add up to more than 1");
}

// Read in one piece: update files for benchmarks are hundreds of megabytes.
std::string readFile(const std::string& path) {
    // Opening at the end (ate) makes tellg the file's size, which sizes the buffer before the
    // single read.
    std::ifstream in(collector::platform::toPath(path), std::ios::binary | std::ios::ate);
    if (!in) usageError("cannot read '" + path + "'");
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        usageError("cannot read '" + path + "'");
    return bytes;
}

struct ProgramOptions {
    Options sim;
    // -1 starts no proxy; 0 asks for any free port.
    int proxyPort = -1;  // -1 = no proxy
};

// Every option takes its value from the next argument, and a later option overrides an earlier
// one. --help exits at once, even after other options have been read.
ProgramOptions parseOptions(int argc, char** argv) {
    ProgramOptions p;
    Options& o = p.sim;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        // A lone value or a single-dash option such as "-p" is refused here.
        if (arg.rfind("--", 0) != 0) usageError("unexpected argument '" + arg + "'");
        if (i + 1 >= argc) usageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--port") o.port = static_cast<int>(integer(arg, value, 0, 65535));
        else if (arg == "--members") o.members = static_cast<int>(integer(arg, value, 0, 1'000'000));
        else if (arg == "--latency-ms") o.latencyMs = static_cast<int>(integer(arg, value, 0, 3'600'000));
        else if (arg == "--generation") o.generation = static_cast<int>(integer(arg, value, 0, 1'000'000));
        else if (arg == "--seed") o.seed = static_cast<std::uint32_t>(integer(arg, value, 0, 4294967295L));
        else if (arg == "--faults") parseFaults(value, o.faults);
        else if (arg == "--throttle") o.faults.throttle = requestsPerSecond(arg, value);
        else if (arg == "--proxy-port") p.proxyPort = static_cast<int>(integer(arg, value, 0, 65535));
        else if (arg == "--update-version") o.update.version = value;
        else if (arg == "--update-file") o.update.file = readFile(value);
        else if (arg == "--update-sig") o.update.signature = readFile(value);
        else if (arg == "--update-notice") o.update.notice = readFile(value);
        else if (arg == "--update-rate")
            o.update.bytesPerSecondPerConnection = static_cast<std::size_t>(integer(arg, value, 0, 1LL << 40));
        else if (arg == "--update-ranges") o.update.rangeSupport = onOff(arg, value);
        else if (arg == "--update-length") o.update.contentLength = onOff(arg, value);
        else if (arg == "--update-drop-mid") o.update.dropMidFile = rate(arg, value);
        else if (arg == "--update-wrong-length") o.update.wrongLength = onOff(arg, value);
        else usageError("unknown option '" + arg + "'");
    }
    return p;
}

}  // namespace

#ifdef _WIN32
namespace {

std::promise<void> stopRequested;

// call_once is needed because a promise's value may be set only once: a second Ctrl+C would
// otherwise make set_value throw. TRUE tells Windows the event has been handled.
BOOL WINAPI onConsoleControl(DWORD) {
    static std::once_flag once;
    std::call_once(once, [] { stopRequested.set_value(); });
    return TRUE;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // The arguments as UTF-8 (on Windows from the wide-character command line).
    std::vector<std::string> args = collector::platform::commandLineArguments(argc, argv);
    // A char* argv is rebuilt over the UTF-8 strings, which must outlive parsing; argv[0] is kept
    // because args holds only the arguments after it.
    std::vector<char*> utf8Argv{argv[0]};
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    // args.size() + 1 counts the program name at index 0; the nullptr pushed before it ends the
    // array as argv is ended.
    ProgramOptions program = parseOptions(static_cast<int>(args.size()) + 1, utf8Argv.data());
    Options& options = program.sim;

#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    // SIGINT and SIGTERM are taken by sigwait below, before any server
    // thread starts.
    collector::platform::blockTerminationSignals();
#endif

    // The wanted port is saved before options is moved into the simulator, for the error message.
    const int wanted = options.port;
    collector::marketsim::Simulator sim(std::move(options));
    if (!sim.start()) {
        std::cerr << "marketsim: cannot listen on 127.0.0.1:" << wanted << " (port in use?)\n";
        return 1;
    }
    const std::string port = std::to_string(sim.port());
    // The member domain uses the name localhost, so names under it such as "a.localhost" reach
    // this server too; the other hosts use the address.
    std::cout << "marketsim listening on 127.0.0.1:" << port << "\n"
              << "export COLLECTOR_SEARCH_HOST=127.0.0.1:" << port << "\n"
              << "export COLLECTOR_CARD_HOST=127.0.0.1:" << port << "\n"
              << "export COLLECTOR_MEMBER_DOMAIN=localhost:" << port << "\n"
              << "export COLLECTOR_UPDATE_HOST=127.0.0.1:" << port << "\n"
              << std::flush;

    // The proxy starts only after the simulator; if it fails, the simulator is stopped before the
    // exit.
    std::unique_ptr<collector::marketsim::ForwardProxy> proxy;
    if (program.proxyPort >= 0) {
        proxy = std::make_unique<collector::marketsim::ForwardProxy>(program.proxyPort);
        if (!proxy->start()) {
            std::cerr << "marketsim: cannot listen on 127.0.0.1:" << program.proxyPort << " (port in use?)\n";
            sim.stop();
            return 1;
        }
        std::cout << "marketsim proxy listening on 127.0.0.1:" << proxy->port() << "\n"
                  << "export COLLECTOR_PROXY=" << proxy->url() << "\n"
                  << std::flush;
    }

#ifdef _WIN32
    // main sleeps here until onConsoleControl sets the promise.
    stopRequested.get_future().wait();
#else
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    int received = 0;
    // sigwait takes SIGINT or SIGTERM, which are blocked, synchronously on this thread, so no
    // signal handler runs.
    sigwait(&stopSignals, &received);
#endif
    // The proxy stops first, so requests it carries to the simulator are cut off before the
    // simulator goes away.
    if (proxy) proxy->stop();
    sim.stop();
    return 0;
}
