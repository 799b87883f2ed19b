#include "store/postgres/pg_pipeline.h"

#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <cerrno>

#include "store/postgres/pg_connection.h"

namespace collector::pg {

PgPipeline::PgPipeline(PgConnection& connection, std::initializer_list<std::string> statements,
                       Commit commit)
    : connection_(connection), together_(commit == Commit::Together) {
    if (connection_.inTransaction())
        throw PgError(PgErrorKind::Final, {}, "a pipeline cannot run inside a transaction object");
    for (const auto& name : statements) connection_.ensurePrepared(name);
    if (!connection_.connected()) connection_.reconnect();
    PGconn* c = connection_.raw();
    if (PQenterPipelineMode(c) != 1) throw connection_.connectionError("entering pipeline mode");
    PQsetnonblocking(c, 1);
    active_ = true;
}

PgPipeline::~PgPipeline() {
    if (!active_) return;
    // Outcomes never read: the connection's state is unknown; start afresh.
    connection_.disconnect();
}

void PgPipeline::broken(const char* what) {
    PgError error = connection_.connectionError(what);
    active_ = false;
    PGconn* c = connection_.raw();
    if (c) {
        PQsetnonblocking(c, 0);
        PQexitPipelineMode(c);
    }
    throw error;
}

void PgPipeline::sendPrepared(const std::string& name, const PgParams& params) {
    if (!connection_.registered(name))
        throw PgError(PgErrorKind::Final, {}, "no statement registered as " + name);
    const auto v = params.view();
    afterSend(PQsendQueryPrepared(connection_.raw(), name.c_str(), params.size(), v.values.data(),
                                  v.lengths.data(), v.formats.data(), 0));
}

void PgPipeline::send(const std::string& sql, const PgParams& params) {
    const auto v = params.view();
    afterSend(PQsendQueryParams(connection_.raw(), sql.c_str(), params.size(), v.types.data(),
                                v.values.data(), v.lengths.data(), v.formats.data(), 0));
}

void PgPipeline::afterSend(int sentOk) {
    if (!active_) throw PgError(PgErrorKind::Final, {}, "the pipeline is finished");
    connection_.noteEffectSent();  // each write commits at its own sync point, or all at the last
    if (sentOk != 1 || (!together_ && PQpipelineSync(connection_.raw()) != 1))
        broken("sending to the team store");
    ++sent_;
    outcomes_.emplace_back();
    // Sent on in bunches, not a packet per write (libpq also sends as its
    // buffer fills); results that came meanwhile are read each time.
    if (sent_ % kWritesPerSend == 0) pump(false);
}

void PgPipeline::pump(bool wait) {
    PGconn* c = connection_.raw();
    while (true) {
        const int flushed = PQflush(c);
        if (flushed < 0) broken("sending to the team store");
        if (flushed == 0) {
            takeResults(false);
            return;
        }
        // Output is left: wait until the socket takes more, reading the
        // results that arrive meanwhile so the server never stalls on us.
#ifdef _WIN32
        WSAPOLLFD p{};
        p.fd = static_cast<SOCKET>(PQsocket(c));
        p.events = POLLRDNORM | POLLWRNORM;
        const int ready = WSAPoll(&p, 1, wait ? -1 : 0);
        if (ready < 0) broken("waiting for the team store");
        if (p.revents & (POLLRDNORM | POLLERR | POLLHUP)) takeResults(false);
#else
        pollfd p{PQsocket(c), POLLIN | POLLOUT, 0};
        const int ready = poll(&p, 1, wait ? -1 : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            broken("waiting for the team store");
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) takeResults(false);
#endif
        if (!wait && ready == 0) return;  // try again after the next write
    }
}

void PgPipeline::takeResults(bool block) {
    PGconn* c = connection_.raw();
    if (!block && PQconsumeInput(c) != 1) broken("reading from the team store");
    // Each write ends at its sync point, or (together) at the end of its
    // results, all of them at the one sync point.
    // (Together, before the sync point is sent, only the writes sent so far:
    // past them libpq has nothing to wait for.)
    while (together_ ? !synced_ && (syncSent_ || done_ < outcomes_.size()) : done_ < outcomes_.size()) {
        if (!block && PQisBusy(c)) return;
        PGresult* raw = PQgetResult(c);
        if (!raw) {
            if (PQstatus(c) != CONNECTION_OK) broken("reading from the team store");
            if (together_ && haveResult_) {
                ++done_;  // the end of this write's results
                haveResult_ = false;
            }
            continue;  // the end of one write's results
        }
        PgResult result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (together_ && status != PGRES_PIPELINE_SYNC && done_ >= outcomes_.size()) {
            // After the last write: its commit failed, so nothing was made.
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) continue;
            if (PQstatus(c) != CONNECTION_OK) broken("reading from the team store");
            const PgError e = connection_.errorOf(result, "commit");
            for (Outcome& o : outcomes_) {
                o.ok = false;
                o.kind = e.kind();
                o.sqlstate = e.sqlstate();
                o.error = e.what();
                o.result = PgResult();
            }
            continue;
        }
        switch (status) {
            case PGRES_PIPELINE_SYNC:
                if (together_) {
                    synced_ = true;
                    for (; done_ < outcomes_.size(); ++done_) {
                        outcomes_[done_].ok = false;
                        outcomes_[done_].error = "no result before the sync point";
                    }
                    break;
                }
                if (!haveResult_) {
                    outcomes_[done_].ok = false;
                    outcomes_[done_].error = "no result before the sync point";
                }
                ++done_;
                haveResult_ = false;
                break;
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
                if (!haveResult_) {
                    outcomes_[done_].ok = true;
                    outcomes_[done_].result = std::move(result);
                    haveResult_ = true;
                }
                break;
            case PGRES_PIPELINE_ABORTED:
                if (together_) {
                    outcomes_[done_].ok = false;
                    outcomes_[done_].aborted = true;
                    outcomes_[done_].error = "not run: a write before it failed";
                    haveResult_ = true;
                    break;
                }
                [[fallthrough]];
            default: {
                if (PQstatus(c) != CONNECTION_OK) broken("reading from the team store");
                const PgError e = connection_.errorOf(result, "write");
                Outcome& current = outcomes_[done_];
                current.ok = false;
                current.kind = e.kind();
                current.sqlstate = e.sqlstate();
                current.error = e.what();
                current.result = PgResult();
                haveResult_ = true;
                break;
            }
        }
    }
}

std::vector<PgPipeline::Outcome> PgPipeline::finish() {
    if (!active_) throw PgError(PgErrorKind::Final, {}, "the pipeline is finished");
    if (together_) {
        if (PQpipelineSync(connection_.raw()) != 1) broken("sending to the team store");
        syncSent_ = true;
    }
    pump(true);
    PGconn* c = connection_.raw();
    PQsetnonblocking(c, 0);
    takeResults(true);
    active_ = false;
    if (PQexitPipelineMode(c) != 1) connection_.disconnect();
    return std::move(outcomes_);
}

}  // namespace collector::pg
