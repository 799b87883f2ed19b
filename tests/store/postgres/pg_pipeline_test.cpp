// Many writes in one round trip, each its own transaction: a failing write is
// undone alone.

#include <gtest/gtest.h>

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

}  // namespace
