#pragma once
// Many small writes in one round trip (libpq's pipeline mode). Each write is
// followed by its own sync point, so each commits on its own: a write that
// fails is undone alone and the ones after it still run. Or, as one
// transaction (Commit::Together): one sync point after the last write, so all
// commit at once; a write that fails undoes the ones before it, and the ones
// after it are not run (`aborted`): the caller sends again without it.
//
//     PgPipeline pipe(connection, {"store_member"});
//     for (...) pipe.sendPrepared("store_member", params);
//     for (auto& outcome : pipe.finish()) ...
//
// Results are read while writes are still being sent, so neither side's
// buffers fill up and stall the other.

#include <initializer_list>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "store/postgres/pg_error.h"
#include "store/postgres/pg_params.h"
#include "store/postgres/pg_result.h"

namespace collector::pg {

class PgConnection;

class PgPipeline : NonCopyable {
public:
    enum class Commit { EachWrite, Together };

    // Prepares `statements` (registered on the connection) and enters
    // pipeline mode.
    PgPipeline(PgConnection& connection, std::initializer_list<std::string> statements,
               Commit commit = Commit::EachWrite);
    // Leaves pipeline mode; unless finish() ran, the connection is dropped
    // (the outcome of what was sent is unknown); the next statement connects again.
    ~PgPipeline();

    void sendPrepared(const std::string& name, const PgParams& params);
    void send(const std::string& sql, const PgParams& params);

    struct Outcome {
        bool ok = false;
        PgResult result;        // the write's result (rows of its RETURNING)
        PgErrorKind kind = PgErrorKind::Final;
        std::string sqlstate;   // when !ok
        std::string error;      // when !ok
        bool aborted = false;   // not run: a write before it failed (Commit::Together)
    };
    // Waits for every write's outcome, in the order sent, and leaves pipeline
    // mode. Throws PgError (ConnectionLost) when the connection broke: the
    // writes' outcomes are then unknown.
    std::vector<Outcome> finish();

    std::size_t sent() const { return sent_; }

private:
    void afterSend(int sentOk);
    // Sends what is buffered and takes in whatever results have arrived;
    // with `wait`, blocks until the output is all sent.
    void pump(bool wait);
    void takeResults(bool block);
    [[noreturn]] void broken(const char* what);

    static constexpr std::size_t kWritesPerSend = 16;

    PgConnection& connection_;
    const bool together_;
    bool syncSent_ = false;      // Commit::Together: the one sync point is sent
    bool synced_ = false;        // and came back
    bool active_ = false;
    std::size_t sent_ = 0;
    std::vector<Outcome> outcomes_;
    std::size_t done_ = 0;       // writes whose results (and sync point) came back
    bool haveResult_ = false;    // the current write's result was taken
};

}  // namespace collector::pg
