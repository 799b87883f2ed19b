#pragma once
// A session of its own that LISTENs on a channel of the team store and waits
// for its notifications (the store's session serves one thread at a time
// under its lock, so it cannot also sit waiting). Reconnects when the server
// dropped it; while it cannot, wait() says "maybe changed" after its timeout
// so the caller polls.

#include <chrono>
#include <memory>
#include <string>

#include "store/store.h"

namespace collector::pg {

class PgConnection;

class PgListener final : public ChangeWaiter {
public:
    PgListener(const std::string& location, std::string channel);
    ~PgListener() override;

    bool wait(std::chrono::milliseconds timeout) override;

private:
    bool listen();

    std::unique_ptr<PgConnection> connection_;
    std::string channel_;
    bool listening_ = false;
};

}  // namespace collector::pg
