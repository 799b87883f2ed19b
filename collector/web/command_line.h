#pragma once
// What collector-web was asked to do, as its arguments and settings say.
//   collector-web [--store ADDRESS | --db FILE] [--listen HOST:PORT]
//                 [--cert FILE --key FILE] [--idle-minutes N] [--behind-proxy]
//                 [--allow-writer-login] [--allow-plain-http]
//   collector-web [--store ADDRESS | --db FILE] --add-user NAME | --remove-user NAME
// Settings from the environment, each overridden by its option:
// COLLECTOR_STORE, COLLECTOR_WEB_LISTEN, COLLECTOR_WEB_CERT, COLLECTOR_WEB_KEY,
// COLLECTOR_WEB_IDLE_MINUTES, COLLECTOR_WEB_THREADS (connections served at
// once; all but 16 may be live pages).

#include <string>
#include <vector>

#include "web/web_server.h"

namespace collector::web {

struct CommandLine {
    std::string store;      // a server's address (--store or COLLECTOR_STORE)
    std::string dbFile;     // --db
    WebOptions server;
    std::string addUser;
    std::string removeUser;
    bool allowWriterLogin = false;  // serve with a worker's or admin's login
    bool allowPlainHttp = false;    // plain HTTP on an address other machines reach
    bool help = false;
};

// Parses `args` (without the program name); false with `why` (one line).
bool parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& why);

// HOST:PORT ("[::1]:8088" for IPv6) into host and port; false when malformed.
bool parseListen(const std::string& text, std::string& host, int& port);

// Whether `host` is an address only this machine reaches.
bool loopbackHost(const std::string& host);

extern const char* const kUsage;

}  // namespace collector::web
