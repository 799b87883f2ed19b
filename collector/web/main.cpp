// collector-web: the team's page in a browser. Reads a team's store (or a
// database file) through the store interface and serves it read-only; the
// people who may see it are its own users (--add-user).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/platform.h"
#include "store/open_store.h"
#include "store/sqlite/task_database.h"
#include "store/web_users.h"
#include "web/command_line.h"
#include "web/password_hash.h"
#include "web/password_input.h"
#include "web/web_server.h"

namespace {

// Written by the signal handler and polled by main's wait loop; being atomic, the handler's write
// is seen by the loop's thread.
std::atomic<bool> stopAsked{false};
void onSignal(int) { stopAsked = true; }

// Exit code 2 for a wrong request or setup, 1 when an operation on the store failed.
int fail(const std::string& line, int code = 2) {
    std::fprintf(stderr, "collector-web: %s\n", line.c_str());
    return code;
}

// Called only when the access is not Viewer, so every value other than Worker is named an admin.
const char* roleName(collector::StoreAccess a) {
    return a == collector::StoreAccess::Worker ? "a worker" : "an admin";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace collector;
    std::vector<std::string> args(argv + 1, argv + argc);
    web::CommandLine cl;
    std::string why;
    // A parse failure prints its reason and the whole usage to stderr with exit 2; --help prints
    // the usage to stdout and exits 0.
    if (!web::parseCommandLine(args, cl, why)) {
        std::fprintf(stderr, "collector-web: %s\n%s", why.c_str(), web::kUsage);
        return 2;
    }
    if (cl.help) {
        std::printf("%s", web::kUsage);
        return 0;
    }

    // The store: a team's server, else the database file (which must exist:
    // the page only reads, it makes no empty store).
    std::string location;
    // The default file lies in the run directory; it is worked out even with --store, since
    // openStore takes it as well.
    std::string dbFile = cl.dbFile.empty() ? databasePath(platform::runDirectory()) : cl.dbFile;
    if (!cl.store.empty()) {
        if (!isStoreAddress(cl.store, why)) return fail("--store: " + why);
        location = cl.store;
    } else {
        std::error_code ec;
        // An error from exists counts as no file, so an unreadable path is refused here too.
        if (!std::filesystem::exists(platform::toPath(dbFile), ec))
            return fail("there is no database file " + dbFile + " (give the team's server with --store, or a file with --db)");
        location = dbFile;
    }
    std::unique_ptr<Store> store = openStore(location, dbFile, why);
    if (!store) return fail(why);
    // Users of the page live on the WebUserStore side of the same store object; a store type
    // without it can neither serve the page nor manage users.
    auto* users = dynamic_cast<WebUserStore*>(store.get());
    if (!users) return fail("this store keeps no users of the page");

    // Adding or removing a user makes its one change and exits without serving.
    if (!cl.addUser.empty()) {
        if (!web::validUserName(cl.addUser))
            return fail("a user name is lower-case letters, digits, '_', '-' and '.', beginning with a letter");
        std::string password;
        if (!web::readNewPassword(password, why)) return fail(why);
        // An empty hash means libsodium could not make one; it is never stored.
        const std::string hash = web::hashPassword(password);
        if (hash.empty()) return fail("the password could not be hashed (out of memory)", 1);
        if (!users->putWebUser(cl.addUser, hash, why)) return fail(why, 1);
        std::printf("collector-web: %s may sign in now\n", cl.addUser.c_str());
        return 0;
    }
    if (!cl.removeUser.empty()) {
        bool removed = false;
        if (!users->removeWebUser(cl.removeUser, removed, why)) return fail(why, 1);
        // A name with no user exits 1 with a message although the store call itself succeeded.
        if (!removed) return fail("there is no user " + cl.removeUser, 1);
        std::printf("collector-web: %s removed (signed out within a minute)\n", cl.removeUser.c_str());
        return 0;
    }

    // Read-only: the team's viewer login, unless asked otherwise.
    if (store->shared() && store->access() != StoreAccess::Viewer && !cl.allowWriterLogin)
        return fail("the login " + store->login() + " is " + roleName(store->access()) +
                    " of the team; the page reads with the team's viewer login "
                    "(collector-cli --team-add NAME --role viewer), or give --allow-writer-login");
    // HTTPS is chosen by the certificate alone; parseCommandLine already made sure a key comes
    // with it.
    const bool https = !cl.server.certificateFile.empty();
    // Plain HTTP is allowed on a loopback host; anywhere else it needs --allow-plain-http.
    if (!https && !web::loopbackHost(cl.server.host) && !cl.allowPlainHttp)
        return fail("plain HTTP on " + cl.server.host +
                    " would send passwords in clear: give --cert and --key, listen on 127.0.0.1 "
                    "behind a reverse proxy, or give --allow-plain-http");

    // A second connection reads the whole list, beside the live figures.
    std::unique_ptr<Store> listStore = openStore(location, dbFile, why);
    // A second connection to the same location; the server gets both stores and the user side of
    // the first.
    if (!listStore) return fail(why);
    web::WebServer server(*store, *listStore, *users, cl.server);
    if (!server.start(why)) return fail(why);
    // Handlers are set only after the server started, so an interrupt during startup keeps the
    // default action and ends the process.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("collector-web: serving %s (store: %s)\n", server.address().c_str(), store->location().c_str());
    // Flushed so the serving line shows at once when stdout is a pipe or file.
    std::fflush(stdout);
    while (!stopAsked) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // stop, then wait until the server has ended, before main returns and the stores declared
    // above the server are destroyed after it.
    server.stop();
    server.wait();
    return 0;
}
