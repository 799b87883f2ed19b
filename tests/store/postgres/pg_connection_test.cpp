// The libpq layer against a real server: bound parameters, prepared
// statements across a server restart, reconnecting, errors by SQLSTATE,
// transactions and result shapes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/gbk_text.h"
#include "pg_test_support.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_transaction.h"

using namespace collector::pg;
using collector::testing::freshSchema;
using collector::testing::sharedCluster;

namespace {

struct Value {
    const char* what;
    std::string bytes;
};

std::vector<Value> awkwardValues() {
    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
    return {
        {"quote", "O'Brien Ltd"},
        {"injection", "x'); DROP TABLE roundtrip; --"},
        {"semicolons", "a;b;;c; SELECT 1;"},
        {"backslashes and double quotes", "C:\\dir\\\"name\"\\"},
        {"GBK text", collector::gbk::fromUtf8("杭州某某照明电器有限公司")},
        // 0x5C ("\") as the trail byte of GBK characters.
        {"GBK with backslash trail byte", std::string("\x95\x5c\x81\x5c\xe5\x5c", 6)},
        {"every byte value", allBytes},
        {"empty", ""},
        {"1 MiB keyword", std::string(1 << 20, 'k') + "'\";"},
    };
}

TEST(PgConnectionTest, BoundParametersRoundTripByteForByte) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS roundtrip");
    c.exec("CREATE TABLE roundtrip (id serial PRIMARY KEY, raw bytea NOT NULL, t text)");
    const auto values = awkwardValues();
    for (const auto& v : values) {
        // bytea in binary; the same bytes as text when they are UTF-8 without NUL.
        PgParams p;
        p.bytes(v.bytes);
        const bool utf8Text = v.bytes.find('\0') == std::string::npos &&
                              std::string(v.what).find("GBK") == std::string::npos &&
                              std::string(v.what) != "every byte value";
        if (utf8Text) p.text(v.bytes); else p.null();
        c.exec("INSERT INTO roundtrip (raw, t) VALUES ($1::bytea, $2::text)", p);
    }
    const PgResult r = c.exec("SELECT raw, t, length(raw) FROM roundtrip ORDER BY id");
    ASSERT_EQ(r.rows(), static_cast<int>(values.size()));
    for (int i = 0; i < r.rows(); ++i) {
        SCOPED_TRACE(values[i].what);
        EXPECT_EQ(r.bytes(i, 0), values[i].bytes);
        EXPECT_EQ(r.int64(i, 2), static_cast<std::int64_t>(values[i].bytes.size()));
        if (!r.isNull(i, 1)) {
            EXPECT_EQ(r.text(i, 1), values[i].bytes);
        }
    }
    // A prepared statement with the same values, and the table is still there.
    c.registerStatement("find_raw", "SELECT count(*) FROM roundtrip WHERE raw = $1::bytea");
    for (const auto& v : values)
        EXPECT_EQ(c.execPrepared("find_raw", PgParams().bytes(v.bytes)).int64(0, 0), 1) << v.what;
    EXPECT_EQ(c.exec("SELECT count(*) FROM roundtrip").int64(0, 0),
              static_cast<std::int64_t>(values.size()));
    // Text in text format cannot hold a NUL byte: refused before sending.
    EXPECT_THROW(PgParams().text(std::string("a\0b", 3)), std::invalid_argument);
}

TEST(PgConnectionTest, IntegersAndArraysInBinary) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    const PgResult r = c.exec(
        "SELECT $1::bigint, $2::integer, cardinality($3::bytea[]), ($3::bytea[])[2], "
        "cardinality($4::bytea[])",
        PgParams().int64(-9000000000123LL).int32(-7).byteaArray({"a", std::string("\0\x01", 2), ""})
            .byteaArray({}));
    EXPECT_EQ(r.int64(0, 0), -9000000000123LL);
    EXPECT_EQ(r.int64(0, 1), -7);
    EXPECT_EQ(r.int64(0, 2), 3);
    EXPECT_EQ(r.bytes(0, 3), std::string("\0\x01", 2));
    EXPECT_EQ(r.int64(0, 4), 0);
}

TEST(PgConnectionTest, PreparedStatementsSurviveAServerRestart) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.registerStatement("plus_one", "SELECT $1::bigint + 1");
    EXPECT_EQ(c.execPrepared("plus_one", PgParams().int64(41)).int64(0, 0), 42);
    EXPECT_EQ(c.session(), 1);

    ASSERT_TRUE(sharedCluster().restart()) << sharedCluster().error();
    // The statement in flight when the connection went is reported as lost...
    try {
        c.execPrepared("plus_one", PgParams().int64(1));
        ADD_FAILURE() << "a statement on a connection the server dropped succeeded";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::ConnectionLost) << e.what();
    }
    // ...the next one reconnects first and prepares the statement again.
    EXPECT_EQ(c.execPrepared("plus_one", PgParams().int64(99)).int64(0, 0), 100);
    EXPECT_EQ(c.session(), 2);
    EXPECT_EQ(c.exec("SELECT count(*) FROM pg_prepared_statements WHERE name = 'plus_one'").int64(0, 0), 1);

    // retrying() hides a restart from a unit that is safe to repeat.
    ASSERT_TRUE(sharedCluster().restart()) << sharedCluster().error();
    const auto value = c.retrying([](PgConnection& conn) {
        return conn.execPrepared("plus_one", PgParams().int64(6)).int64(0, 0);
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(c.session(), 3);
}

TEST(PgConnectionTest, ReconnectWaitsForTheServerToComeBack) {
    REQUIRE_PG_CLUSTER();
    PgReconnectPolicy policy;
    policy.attempts = 12;
    policy.firstWait = std::chrono::milliseconds(100);
    policy.maxWait = std::chrono::milliseconds(800);
    PgConnection c(sharedCluster().location(), policy);
    c.connect();
    ASSERT_TRUE(sharedCluster().stop()) << sharedCluster().error();
    PgReconnectPolicy once = policy;
    once.attempts = 1;
    PgConnection down(sharedCluster().location(), once);
    EXPECT_THROW(down.connect(), PgError);

    auto restarted = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return sharedCluster().start();
    });
    c.reconnect();  // fails a few times, then connects
    ASSERT_TRUE(restarted.get()) << sharedCluster().error();
    EXPECT_EQ(c.exec("SELECT 1").int64(0, 0), 1);
    EXPECT_EQ(c.session(), 2);
}

struct StateCase {
    const char* sql;
    const char* sqlstate;  // null: not checked
    PgErrorKind kind;
};

TEST(PgConnectionTest, ErrorsAreToldApartBySqlState) {
    EXPECT_EQ(classifySqlState("40001"), PgErrorKind::Retryable);
    EXPECT_EQ(classifySqlState("40P01"), PgErrorKind::Retryable);
    EXPECT_EQ(classifySqlState("40002"), PgErrorKind::Final);
    EXPECT_EQ(classifySqlState("08006"), PgErrorKind::ConnectionLost);
    EXPECT_EQ(classifySqlState("57P01"), PgErrorKind::ConnectionLost);
    EXPECT_EQ(classifySqlState(""), PgErrorKind::Final);

    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS states; CREATE TABLE states (id int PRIMARY KEY, v int)");
    c.exec("INSERT INTO states VALUES (1, 0), (2, 0)");
    const StateCase cases[] = {
        {"SELEC 1", "42601", PgErrorKind::Final},
        {"INSERT INTO states VALUES (1, 1)", "23505", PgErrorKind::Final},
        {"SELECT 1 / 0", "22012", PgErrorKind::Final},
        {"SELECT * FROM no_such_table", "42P01", PgErrorKind::Final},
        {"DO $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = '40001'; END $$", "40001",
         PgErrorKind::Retryable},
        // The session ends under the statement: libpq may or may not have read
        // the server's 57P01 before the socket closed; either way the
        // connection is lost.
        {"SELECT pg_terminate_backend(pg_backend_pid())", nullptr, PgErrorKind::ConnectionLost},
    };
    for (const auto& sc : cases) {
        SCOPED_TRACE(sc.sql);
        try {
            c.exec(sc.sql);
            ADD_FAILURE() << "no error";
        } catch (const PgError& e) {
            if (sc.sqlstate) {
                EXPECT_EQ(e.sqlstate(), sc.sqlstate) << e.what();
            }
            EXPECT_EQ(e.kind(), sc.kind) << e.what();
        }
    }
}

TEST(PgConnectionTest, RealSerializationFailuresAndDeadlocksAreRetryable) {
    REQUIRE_PG_CLUSTER();
    PgConnection a(sharedCluster().location()), b(sharedCluster().location());
    a.exec("DROP TABLE IF EXISTS contested; CREATE TABLE contested (id int PRIMARY KEY, v int)");
    a.exec("INSERT INTO contested VALUES (1, 0), (2, 0)");

    {   // Repeatable read: a row changed by another since the snapshot.
        PgTransaction t(a, "BEGIN ISOLATION LEVEL REPEATABLE READ");
        a.exec("SELECT v FROM contested WHERE id = 1");
        b.exec("UPDATE contested SET v = v + 1 WHERE id = 1");
        try {
            a.exec("UPDATE contested SET v = v + 10 WHERE id = 1");
            ADD_FAILURE() << "no serialization failure";
        } catch (const PgError& e) {
            EXPECT_EQ(e.sqlstate(), "40001") << e.what();
            EXPECT_TRUE(e.retryable());
        }
    }
    {   // Two transactions locking two rows in opposite order.
        a.exec("SET deadlock_timeout = '100ms'");
        b.exec("SET deadlock_timeout = '100ms'");
        PgTransaction ta(a), tb(b);
        a.exec("UPDATE contested SET v = 1 WHERE id = 1");
        b.exec("UPDATE contested SET v = 2 WHERE id = 2");
        auto second = std::async(std::launch::async, [&] {
            try {
                a.exec("UPDATE contested SET v = 1 WHERE id = 2");
                return std::string();
            } catch (const PgError& e) {
                return e.sqlstate();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string bState;
        try {
            b.exec("UPDATE contested SET v = 2 WHERE id = 1");
        } catch (const PgError& e) {
            bState = e.sqlstate();
            EXPECT_TRUE(e.retryable());
            tb.rollback();  // lets a go on
        }
        const std::string aState = second.get();
        EXPECT_TRUE((aState == "40P01") != (bState == "40P01")) << aState << " / " << bState;
    }
    // retrying() runs a unit again after a retryable error, never after a final one.
    int runs = 0;
    const auto v = a.retrying([&](PgConnection& conn) {
        ++runs;
        if (runs == 1)
            conn.exec("DO $$ BEGIN RAISE EXCEPTION 'busy' USING ERRCODE = '40P01'; END $$");
        return conn.exec("SELECT 5").int64(0, 0);
    });
    EXPECT_EQ(v, 5);
    EXPECT_EQ(runs, 2);
    runs = 0;
    EXPECT_THROW(a.retrying([&](PgConnection& conn) { ++runs; return conn.exec("SELECT 1/0"); }), PgError);
    EXPECT_EQ(runs, 1);
}

TEST(PgConnectionTest, TransactionsRollBackUnlessCommitted) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS tx; CREATE TABLE tx (id int PRIMARY KEY)");
    {
        PgTransaction t(c);
        c.exec("INSERT INTO tx VALUES (1)");
    }  // not committed
    EXPECT_EQ(c.exec("SELECT count(*) FROM tx").int64(0, 0), 0);
    try {
        PgTransaction t(c);
        c.exec("INSERT INTO tx VALUES (2)");
        throw std::runtime_error("the caller gave up");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM tx").int64(0, 0), 0);
    {
        PgTransaction t(c);
        c.exec("INSERT INTO tx VALUES (3)");
        t.commit();
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM tx").int64(0, 0), 1);
    {   // A statement failed inside: COMMIT is answered with ROLLBACK, and said so.
        PgTransaction t(c);
        c.exec("INSERT INTO tx VALUES (4)");
        EXPECT_THROW(c.exec("INSERT INTO tx VALUES (3)"), PgError);
        EXPECT_THROW(t.commit(), PgError);
    }
    EXPECT_EQ(c.exec("SELECT array_agg(id)::text FROM tx").text(0, 0), "{3}");
}

TEST(PgConnectionTest, ALostConnectionInATransactionIsNotReplacedSilently) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location()), killer(sharedCluster().location());
    c.exec("DROP TABLE IF EXISTS lost; CREATE TABLE lost (id int)");
    {
        PgTransaction t(c);
        c.exec("INSERT INTO lost VALUES (1)");
        const auto pid = c.exec("SELECT pg_backend_pid()").int64(0, 0);
        killer.exec("SELECT pg_terminate_backend($1::integer)", PgParams().int32(static_cast<int>(pid)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            c.exec("INSERT INTO lost VALUES (2)");
            ADD_FAILURE() << "a write went on outside its transaction";
        } catch (const PgError& e) {
            EXPECT_TRUE(e.connectionLost()) << e.what();
        }
        EXPECT_THROW(c.exec("INSERT INTO lost VALUES (3)"), PgError);
    }
    // Outside the transaction the connection is made again.
    EXPECT_EQ(c.exec("SELECT count(*) FROM lost").int64(0, 0), 0);
}

TEST(PgConnectionTest, ResultShapeIsCheckedWhereUsed) {
    REQUIRE_PG_CLUSTER();
    PgConnection c(sharedCluster().location());
    const PgResult r = c.exec("SELECT 1, 'x', NULL::bigint FROM generate_series(1, 2)");
    EXPECT_NO_THROW(r.expectShape(2, 3));
    EXPECT_NO_THROW(r.expectShape(-1, 3));
    EXPECT_THROW(r.expectShape(1, 3), PgError);
    EXPECT_THROW(r.expectShape(2, 2), PgError);
    EXPECT_THROW(r.text(2, 0), PgError);
    EXPECT_THROW(r.text(0, 3), PgError);
    EXPECT_THROW(r.int64(0, 1), PgError);  // not a number
    EXPECT_THROW(r.int64(0, 2), PgError);  // NULL
    EXPECT_TRUE(r.isNull(0, 2));
    EXPECT_FALSE(r.optText(0, 2).has_value());
    EXPECT_EQ(r.text(1, 1), "x");
}

}  // namespace
