/*
 * Turns the environment and the argument list into a CommandLine and checks how the choices fit
 * together. Environment values are read first and then replaced by any option naming the same
 * setting. Listen address and idle time stay text until every argument is read and are parsed once
 * at the end, so an option given twice keeps its last value. parseListen splits HOST:PORT,
 * brackets marking an IPv6 host, and loopbackHost tells whether a host reaches only this machine.
 */
#include "web/command_line.h"

#include <charconv>
#include <cstdlib>

namespace collector::web {

// Printed after a parse error and for --help; it names the environment variables that
// parseCommandLine reads.
const char* const kUsage =
    "usage: collector-web [--store ADDRESS | --db FILE] [--listen HOST:PORT]\n"
    "                     [--cert FILE --key FILE] [--idle-minutes N] [--behind-proxy]\n"
    "                     [--allow-writer-login] [--allow-plain-http]\n"
    "       collector-web [--store ADDRESS | --db FILE] --add-user NAME | --remove-user NAME\n"
    "\n"
    "Serves the team's page (进度, 新增, 名单) read-only, by default on 127.0.0.1:8088.\n"
    "  --store ADDRESS     a team's server (postgresql://..., key=value pairs or a\n"
    "                      NAME.collector-team file; COLLECTOR_STORE); the login should\n"
    "                      be the team's viewer\n"
    "  --db FILE           a database file instead\n"
    "  --listen HOST:PORT  where to listen (COLLECTOR_WEB_LISTEN)\n"
    "  --cert FILE --key FILE  serve HTTPS with this certificate and key\n"
    "                      (COLLECTOR_WEB_CERT, COLLECTOR_WEB_KEY)\n"
    "  --idle-minutes N    sign out after N minutes unused (30; COLLECTOR_WEB_IDLE_MINUTES)\n"
    "  --behind-proxy      a reverse proxy on this machine gives the client's address\n"
    "                      in X-Real-IP\n"
    "  --allow-writer-login  serve with a worker's or admin's login (refused otherwise)\n"
    "  --allow-plain-http  plain HTTP on an address other machines reach\n"
    "  --add-user NAME     add a user of the page (or change its password); the\n"
    "                      password is read from standard input when that is no terminal\n"
    "  --remove-user NAME  remove a user of the page\n";

bool parseListen(const std::string& text, std::string& host, int& port) {
    std::string h;
    std::string p;
    // A bracketed host such as "[::1]:8088" gives host "::1" and port text "8088"; the ']' must be
    // followed directly by ':'.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        // Without brackets the last colon splits, and a host holding another colon is refused, so
        // a bare "::1:8088" does not parse.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.find(':') != std::string::npos) return false;
    }
    int v = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The host must be non-empty (":8088" fails) and the whole port text a number from 0 to 65535;
    // "-1" parses but fails the range, "80x" fails the end check.
    if (h.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) return false;
    // Host and port are written only when everything parsed.
    host = h;
    port = v;
    return true;
}

bool loopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& why) {
    const auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    out.store = env("COLLECTOR_STORE");
    std::string listen = env("COLLECTOR_WEB_LISTEN");
    out.server.certificateFile = env("COLLECTOR_WEB_CERT");
    out.server.keyFile = env("COLLECTOR_WEB_KEY");
    std::string idle = env("COLLECTOR_WEB_IDLE_MINUTES");
    const std::string threads = env("COLLECTOR_WEB_THREADS");
    if (!threads.empty()) {
        int n = 0;
        const auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
        // COLLECTOR_WEB_THREADS has no option and is checked at once; the lower bound of 17 leaves
        // at least one connection beyond the 16 the header sets aside.
        if (ec != std::errc() || end != threads.data() + threads.size() || n < 17 || n > 4096) {
            why = "COLLECTOR_WEB_THREADS takes a number from 17 to 4096";
            return false;
        }
        out.server.threads = n;
    }
    bool storeGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the value and steps past it, so that value is never read as
        // an option: "--db --listen" sets dbFile to "--listen".
        const auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                why = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        bool ok = true;
        // storeGiven marks --store only, so a COLLECTOR_STORE value never clashes with --db; it is
        // dropped below instead.
        if (a == "--store") ok = value(out.store), storeGiven = true;
        else if (a == "--db") ok = value(out.dbFile);
        else if (a == "--listen") ok = value(listen);
        else if (a == "--cert") ok = value(out.server.certificateFile);
        else if (a == "--key") ok = value(out.server.keyFile);
        else if (a == "--idle-minutes") ok = value(idle);
        else if (a == "--add-user") ok = value(out.addUser);
        else if (a == "--remove-user") ok = value(out.removeUser);
        else if (a == "--behind-proxy") out.server.behindProxy = true;
        else if (a == "--allow-writer-login") out.allowWriterLogin = true;
        else if (a == "--allow-plain-http") out.allowPlainHttp = true;
        else if (a == "--help" || a == "-h") out.help = true;
        else {
            why = "unknown argument " + a;
            return false;
        }
        // The first failing argument stops the parse with its message in `why`.
        if (!ok) return false;
    }
    if (storeGiven && !out.dbFile.empty()) {
        why = "--store and --db name two stores; give one";
        return false;
    }
    // --db takes precedence over a store address from the environment.
    if (!out.dbFile.empty()) out.store.clear();
    if (!out.addUser.empty() && !out.removeUser.empty()) {
        why = "--add-user and --remove-user: give one";
        return false;
    }
    // Parsed only now, so the last --listen, or else the environment value, is the one checked;
    // with neither, host and port keep their WebOptions defaults.
    if (!listen.empty() && !parseListen(listen, out.server.host, out.server.port)) {
        why = "--listen takes HOST:PORT, e.g. 127.0.0.1:8088";
        return false;
    }
    // Both files or neither, whatever mix of options and environment supplied them.
    if (out.server.certificateFile.empty() != out.server.keyFile.empty()) {
        why = "HTTPS needs both a certificate (--cert) and its key (--key)";
        return false;
    }
    if (!idle.empty()) {
        int minutes = 0;
        const auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), minutes);
        // 1 to 10080 minutes, one week at most: "0", "30m" and "10081" are all refused.
        if (ec != std::errc() || end != idle.data() + idle.size() || minutes < 1 || minutes > 7 * 24 * 60) {
            why = "--idle-minutes takes a number of minutes from 1 to 10080";
            return false;
        }
        // Without a value the WebOptions default stays in place.
        out.server.idle = std::chrono::minutes(minutes);
    }
    return true;
}

}  // namespace collector::web
