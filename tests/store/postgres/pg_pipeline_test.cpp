// Many writes in one round trip, each its own transaction (a failing write is
// undone alone), or all in one (a failing write undoes them all and says which
// it was; the ones after it are not run).

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_pipeline.h"

using namespace collector::pg;
using collector::testing::sharedCluster;

namespace {

TEST(PgPipelineTest, OneBadWriteAmongAThousandIsUndoneAlone) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS piped; CREATE TABLE piped (id int PRIMARY KEY, v text NOT NULL)");
    c.registerStatement("piped_insert", "INSERT INTO piped VALUES ($1::integer, $2::text) RETURNING id");
    const int bad = 500;
    {
        PgPipeline pipe(c, {"piped_insert"});
        for (int i = 1; i <= 1000; ++i) {
            PgParams p;
            // The bad write repeats the key of the one before it.
            p.int32(i == bad ? bad - 1 : i).text("row " + std::to_string(i));
            pipe.sendPrepared("piped_insert", p);
        }
        EXPECT_EQ(pipe.sent(), 1000u);
        const auto outcomes = pipe.finish();
        ASSERT_EQ(outcomes.size(), 1000u);
        for (int i = 1; i <= 1000; ++i) {
            const auto& o = outcomes[static_cast<std::size_t>(i - 1)];
            if (i == bad) {
                EXPECT_FALSE(o.ok);
                EXPECT_EQ(o.sqlstate, "23505") << o.error;
            } else {
                ASSERT_TRUE(o.ok) << i << ": " << o.error;
                EXPECT_EQ(o.result.int64(0, 0), i);
            }
        }
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM piped").int64(0, 0), 999);
    EXPECT_EQ(c.exec("SELECT v FROM piped WHERE id = $1::integer", PgParams().int32(bad - 1)).text(0, 0),
              "row 499");
    EXPECT_EQ(c.exec("SELECT count(*) FROM piped WHERE id = $1::integer", PgParams().int32(bad)).int64(0, 0), 0);
    EXPECT_EQ(c.exec("SELECT count(*) FROM piped WHERE id IN (501, 1000)").int64(0, 0), 2);
}

// More than the socket buffers hold, with large values both ways: results are
// read while sending, so neither side stalls.
TEST(PgPipelineTest, ALargePipelineDoesNotStall) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS bulk; CREATE TABLE bulk (id int PRIMARY KEY, v bytea)");
    const std::string payload(2000, 'p');
    PgPipeline pipe(c, {});
    for (int i = 1; i <= 20000; ++i)
        pipe.send("INSERT INTO bulk VALUES ($1::integer, $2::bytea) RETURNING v",
                  PgParams().int32(i).bytes(payload));
    const auto outcomes = pipe.finish();
    std::size_t ok = 0;
    for (const auto& o : outcomes) ok += o.ok && o.result.bytes(0, 0) == payload;
    EXPECT_EQ(ok, 20000u);
    EXPECT_EQ(c.exec("SELECT count(*) FROM bulk").int64(0, 0), 20000);
}

TEST(PgPipelineTest, TheConnectionIsUsableAfterwardsAndAnUnfinishedPipelineIsDropped) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS after; CREATE TABLE after (id int)");
    {
        PgPipeline pipe(c, {});
        pipe.send("INSERT INTO after VALUES ($1::integer)", PgParams().int32(1));
        pipe.send("SELECT no_such_column", PgParams());
        pipe.send("INSERT INTO after VALUES ($1::integer)", PgParams().int32(2));
        const auto outcomes = pipe.finish();
        EXPECT_TRUE(outcomes[0].ok);
        EXPECT_FALSE(outcomes[1].ok);
        EXPECT_EQ(outcomes[1].kind, PgErrorKind::Final);
        EXPECT_TRUE(outcomes[2].ok);
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM after").int64(0, 0), 2);
    const int session = c.session();
    {
        PgPipeline pipe(c, {});
        pipe.send("INSERT INTO after VALUES ($1::integer)", PgParams().int32(3));
    }  // never finished: the connection starts afresh
    EXPECT_FALSE(c.connected());
    EXPECT_GE(c.exec("SELECT count(*) FROM after").int64(0, 0), 2);
    EXPECT_EQ(c.session(), session + 1);
}

// One transaction for the pipeline: committed whole, or, when a write fails,
// nothing of it; the failing write is named and those after it were not run.
// The pipeline is usable again at once (its sync point ended the transaction).
TEST(PgPipelineTest, WritesCommittedTogetherLandWholeOrNotAtAll) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS together; CREATE TABLE together (id int PRIMARY KEY, v text NOT NULL)");
    c.registerStatement("together_insert", "INSERT INTO together VALUES ($1::integer, $2::text) RETURNING id");
    auto send = [&](const std::vector<int>& ids) {
        PgPipeline pipe(c, {"together_insert"}, PgPipeline::Commit::Together);
        for (int id : ids) pipe.sendPrepared("together_insert", PgParams().int32(id).text("row"));
        return pipe.finish();
    };
    // 3 is there already: its write fails, 1 and 2 are undone, 4 and 5 not run.
    c.exec("INSERT INTO together VALUES (3, 'kept')");
    const auto failed = send({1, 2, 3, 4, 5});
    ASSERT_EQ(failed.size(), 5u);
    EXPECT_TRUE(failed[0].ok && failed[1].ok);
    EXPECT_FALSE(failed[2].ok);
    EXPECT_FALSE(failed[2].aborted);
    EXPECT_EQ(failed[2].sqlstate, "23505") << failed[2].error;
    EXPECT_TRUE(!failed[3].ok && failed[3].aborted && !failed[4].ok && failed[4].aborted);
    EXPECT_EQ(c.exec("SELECT count(*) FROM together").int64(0, 0), 1);

    // Without it, the rest lands in one transaction.
    const auto landed = send({1, 2, 4, 5});
    ASSERT_EQ(landed.size(), 4u);
    for (std::size_t i = 0; i < landed.size(); ++i) {
        ASSERT_TRUE(landed[i].ok) << landed[i].error;
        EXPECT_EQ(landed[i].result.int64(0, 0), std::vector<int>({1, 2, 4, 5})[i]);
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM together").int64(0, 0), 5);
    EXPECT_EQ(c.exec("SELECT v FROM together WHERE id = 3").text(0, 0), "kept");

    // Many at once: results are read while sending, one commit at the end.
    std::vector<int> many;
    for (int i = 100; i < 5100; ++i) many.push_back(i);
    const auto all = send(many);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& o) { return o.ok; }), 5000);
    EXPECT_EQ(c.exec("SELECT count(*) FROM together").int64(0, 0), 5005);
}

}  // namespace
