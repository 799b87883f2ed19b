#include "store/password_keeper.h"

#include <fstream>

#include "common/platform.h"

namespace collector {
namespace {

// A libpq password file with one line, for the server kept last; libpq reads
// it itself when a connection names it (passfile), and only uses a line
// whose host, port, database and user are the connection's.
class PasswordFileKeeper final : public PasswordKeeper {
public:
    explicit PasswordFileKeeper(std::string passFile) : passFile_(std::move(passFile)) {}

    bool keep(const TeamServer& server, const std::string& password, std::string& why) override {
        return writePasswordFile(passFile_, server, password, why);
    }

    std::optional<std::string> kept(const TeamServer& server) const override {
        // The line of `server`: its four fields as written, then the
        // password with its ':' and '\' escaped.
        const std::string fields = passwordFileLine(server, "");
        std::ifstream in(platform::toPath(passFile_), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, fields.size(), fields) != 0) continue;
            std::string password;
            for (std::size_t i = fields.size(); i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                password += line[i];
            }
            return password;
        }
        return std::nullopt;
    }

    bool forget(const TeamServer& server, std::string& why) override {
        if (!kept(server)) return true;
        if (removePasswordFile(passFile_)) return true;
        why = "cannot remove " + passFile_;
        return false;
    }

    std::string location(const TeamServer& server) const override {
        return serverLocation(server, passFile_, {});
    }

private:
    std::string passFile_;
};

}  // namespace

std::unique_ptr<PasswordKeeper> passwordFileKeeper(const std::string& passFile) {
    return std::make_unique<PasswordFileKeeper>(passFile);
}

std::string credentialName(const TeamServer& server, const std::string& prefix) {
    return prefix + ":" + serverUri(server);
}

std::unique_ptr<PasswordKeeper> platformPasswordKeeper(const std::string& runDirectory) {
#ifdef _WIN32
    (void)runDirectory;
    return credentialManagerKeeper();
#else
    return passwordFileKeeper(storePasswordFilePath(runDirectory));
#endif
}

}  // namespace collector
