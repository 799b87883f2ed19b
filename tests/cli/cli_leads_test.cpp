// collector-cli and the team's leads on the database file: people are stood
// in for by COLLECTOR_LEAD_OWNER (the name set for the program), each run a
// child process against the simulator on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"
#include "common/gbk_text.h"
#include "common/platform.h"
#include "export_test_support.h"
#include "marketsim/marketsim.h"
#include "temp_dir.h"

namespace collector {
namespace {

using testing::ChildResult;
using testing::runChild;

// Splits on '\n' with getline, so a trailing newline adds no empty last line: "a\nb\n" gives {"a",
// "b"} and empty text gives an empty vector, which is how the --mine check for bob below can be
// empty.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Splits on every tab and keeps empty fields. The piece after the last tab is always pushed, so
// "a\t\tb" gives {"a", "", "b"}, a line without tabs gives one field and a trailing tab gives a
// trailing empty field.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        out.push_back(line.substr(from, tab - from));
    out.push_back(line.substr(from));
    return out;
}

// Each test starts from a 30-member simulator whose keyword 灯具 has already been collected once
// into the temporary file, so the companies exist as leads before any --lead command runs.
class CliLeadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        marketsim::Options o;
        o.members = 30;
        sim_ = std::make_unique<marketsim::Simulator>(o);
        ASSERT_TRUE(sim_->start());
        db_ = (dir_ / "store.mdb").string();
        // The collection must succeed here, or every lead command below would find no company.
        const ChildResult r = as("ann", {"灯具"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The companies' login IDs in queue order, each once.
        std::set<std::string> seen;
        // memberIds takes the keyword in GBK and the records hold GBK text, so logins are kept in
        // GBK here and converted only in id().
        for (const auto& member : sim_->memberIds(gbk::fromUtf8("灯具"))) {
            const std::string login = sim_->expectedRecord(member)[kLoginId];
            // Empty logins are skipped, and the set keeps only a login's first appearance, so ids_
            // follows queue order with no repeats.
            if (!login.empty() && seen.insert(login).second) ids_.push_back(login);
        }
        // The --leads listing is compared against ids_.size(), and the tests address companies by
        // their position here.
        ASSERT_GE(ids_.size(), 10u);
    }
    ChildResult as(const std::string& person, std::vector<std::string> args) {
        // The arguments are taken by value, so prepending --db leaves the caller's vector as it
        // was. The person only changes COLLECTOR_LEAD_OWNER.
        args.insert(args.begin(), {"--db", db_});
        const Settings s = sim_->settings();
        return runChild(COLLECTOR_CLI_PATH, args,
                        {{"COLLECTOR_SEARCH_HOST", s.searchHost},
                         {"COLLECTOR_CARD_HOST", s.cardHost},
                         {"COLLECTOR_MEMBER_DOMAIN", s.memberDomain},
                         {"COLLECTOR_LEAD_OWNER", person}});
    }
    // Command-line arguments and the printed output compared below are UTF-8, while ids_ holds
    // GBK.
    std::string id(std::size_t i) const { return gbk::toUtf8(ids_[i]); }

    testing::TempDir dir_;
    std::string db_;
    std::unique_ptr<marketsim::Simulator> sim_;
    std::vector<std::string> ids_;
};

TEST_F(CliLeadsTest, TakeChangeAndListLeadsAndTheOwnerIsNamedToOthers) {
    ChildResult r = as("ann", {"--lead", id(0), "--take"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first printed line's second field is the lead's owner.
    EXPECT_EQ(fields(lines(r.out).at(0)).at(1), "ann");

    // Bob is told who has it, and nothing changes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--lead", id(0), "--take"},
          std::vector<std::string>{"--lead", id(0), "--status", "已成交"},
          std::vector<std::string>{"--lead", id(0), "--release"}}) {
        // Each of bob's three attempts must fail with exit code 1 and name ann. args[2] is the
        // flag, printed if the check fails.
        r = as("bob", args);
        EXPECT_EQ(r.exitCode, 1) << args[2];
        EXPECT_NE(r.err.find("followed by ann"), std::string::npos) << r.err;
    }
    // id(1) was never taken, so changing its status is refused until someone takes it.
    r = as("bob", {"--lead", id(1), "--status", "2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("take it first"), std::string::npos) << r.err;

    // The note's newline is later printed as a literal backslash-n, so a lead stays on one line.
    // The past date makes this lead due.
    r = as("ann", {"--lead", id(0), "--status", "跟进中", "--note", "first call\nsecond line", "--next",
                   "2000-01-02"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The English status "interested" is stored as 有意向 (checked at out[2] below). The far date
    // keeps this lead from being due.
    ASSERT_EQ(as("ann", {"--lead", id(2), "--take", "--status", "interested", "--next", "2999-01-01"}).exitCode, 0);
    // Bob's only lead gets 勿扰, which the plain --leads listing leaves out.
    ASSERT_EQ(as("bob", {"--lead", id(3), "--take", "--status", "勿扰"}).exitCode, 0);

    // The lead and its history.
    r = as("bob", {"--lead", id(0)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    // One line for the lead, then one per history entry: take, then update.
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(fields(out[0]), (std::vector<std::string>{id(0), "ann", "跟进中", "2000-01-02",
                                                         "first call\\nsecond line"}));
    EXPECT_EQ(fields(out[1]).at(2), "take");
    EXPECT_EQ(fields(out[2]).at(2), "update");
    // The update entry records the change from 新线索, the status of a freshly taken lead, to 跟进中.
    EXPECT_EQ(fields(out[2]).at(4), "新线索 -> 跟进中");

    // --leads: twelve fields and four, each company once; 勿扰 only when asked.
    r = as("bob", {"--leads"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    out = lines(r.out);
    // One line per company in ids_, less id(3), whose status is 勿扰.
    EXPECT_EQ(out.size(), ids_.size() - 1) << "all but the 勿扰 lead";
    // 16 fields are the record's twelve plus four lead fields. The login is at index 2, the owner
    // at 12 and the status at 13.
    for (const auto& line : out) EXPECT_EQ(fields(line).size(), 16u) << line;
    const auto byLogin = [&](const std::vector<std::string>& ls) {
        std::vector<std::string> logins;
        for (const auto& l : ls) logins.push_back(fields(l).at(2));
        return logins;
    };
    // Lines keep queue order: out[1] is id(1), untaken and so 新线索, and id(3) comes after out[2],
    // so its omission doesn't shift these three.
    EXPECT_EQ(fields(out[0]).at(2), id(0));
    EXPECT_EQ(fields(out[0]).at(12), "ann");
    EXPECT_EQ(fields(out[0]).at(13), "跟进中");
    EXPECT_EQ(fields(out[1]).at(13), "新线索");
    EXPECT_EQ(fields(out[2]).at(2), id(2));
    EXPECT_EQ(fields(out[2]).at(13), "有意向");
    EXPECT_EQ(byLogin(lines(as("bob", {"--leads", "--status", "勿扰"}).out)), std::vector<std::string>{id(3)});
    // --mine keeps the caller's leads, and --due keeps only leads whose next date has passed:
    // 2000-01-02 qualifies, 2999-01-01 does not.
    EXPECT_EQ(byLogin(lines(as("ann", {"--leads", "--mine"}).out)), (std::vector<std::string>{id(0), id(2)}));
    EXPECT_EQ(byLogin(lines(as("ann", {"--leads", "--due"}).out)), std::vector<std::string>{id(0)})
        << "only the date already reached";
    // Without --status 勿扰, bob's 勿扰 lead is hidden even from --mine.
    EXPECT_TRUE(lines(as("bob", {"--leads", "--mine"}).out).empty()) << "bob's lead is 勿扰";

    // Given back: bob takes it.
    ASSERT_EQ(as("ann", {"--lead", id(0), "--release"}).exitCode, 0);
    r = as("bob", {"--lead", id(0), "--take"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(CliLeadsTest, WrongLeadArgumentsAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--lead", "x", "--status", "busy"}, "lead status"},
        {{"--lead", "x", "--next", "2026-13-01"}, "YYYY-MM-DD"},
        {{"--lead", "x", "--take", "--release"}, "--take cannot go with --release"},
        {{"--leads", "--take"}, "go with --lead"},
        {{"--mine"}, "--mine goes with --leads"},
        {{"--team-rule", "lead-weeks", "3"}, "lead-days"},
        {{"--team-rule", "lead-days", "-1"}, "whole number"},
        {{"--with-leads", "灯具"}, "--with-leads goes with"},
    };
    // Every misuse must exit with code 2 and say the quoted text. SCOPED_TRACE names the arguments
    // of a failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ChildResult r = as("ann", c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // --status alone still prints the keywords' tasks.
    const ChildResult r = as("ann", {"--status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("灯具"), std::string::npos);
    // The rule is set on the file.
    EXPECT_EQ(as("ann", {"--team-rule", "lead-days", "0"}).exitCode, 0);
}

// A customers' list in CSV and in xlsx: each matching rule, the unmatched rows
// listed, and the matched leads out of the exports unless asked for.
TEST_F(CliLeadsTest, CustomersAreMatchedByMobileTelephoneOrCompanyAndLeftOutOfExports) {
    // Members with a mobile number, with a telephone number, and a company.
    std::vector<ContactRecord> records;
    // Only the first record of each non-empty login is kept, so each company is counted once.
    for (const auto& member : sim_->memberIds(gbk::fromUtf8("灯具"))) {
        const ContactRecord r = sim_->expectedRecord(member);
        if (!r[kLoginId].empty() &&
            std::none_of(records.begin(), records.end(), [&](const ContactRecord& x) { return x[kLoginId] == r[kLoginId]; }))
            records.push_back(r);
    }
    // records.size() marks "none found". The else-if chain lets a record fill at most one rule per
    // pass, and byCompany skips byMobile's record. byPhone may stay unfound and is only branched
    // on, never asserted.
    std::size_t byMobile = records.size(), byPhone = records.size(), byCompany = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (byMobile == records.size() && records[i][kMobile].size() == 11) byMobile = i;
        else if (byPhone == records.size() && records[i][kMobile].empty() && records[i][kTelephone].size() > 6)
            byPhone = i;
        else if (byCompany == records.size() && !records[i][kCompany].empty() && i != byMobile) byCompany = i;
    }
    ASSERT_LT(byMobile, records.size());
    ASSERT_LT(byCompany, records.size());
    const std::string mobile = records[byMobile][kMobile];
    // Written as people write them: spaces, dashes, +86.
    const std::string mobileWritten = "+86 " + mobile.substr(0, 3) + "-" + mobile.substr(3, 4) + " " + mobile.substr(7);
    const std::string company = gbk::toUtf8(records[byCompany][kCompany]);
    // The list starts with the UTF-8 byte order mark and has CRLF line ends. Its first data row
    // holds only the mobile number.
    std::string csv = "\xEF\xBB\xBF客户名称,电话,手机\r\n,," + mobileWritten + "\r\n";
    if (byPhone < records.size()) {
        std::string tel = records[byPhone][kTelephone];
        // A space after the fourth character, so the telephone match must ignore spacing too.
        if (tel.size() > 4) tel.insert(4, " ");
        csv += ",\"" + tel + "\",\r\n";
    }
    csv += "\"" + company + "\",,\r\n";
    // This row matches nothing and must be reported among the unmatched rows.
    csv += "没有这家公司,010-00000000,13000000000\r\n";
    const std::string list = (dir_ / "customers.csv").string();
    // Binary mode keeps the CRLF line ends as written.
    std::ofstream(list, std::ios::binary) << csv;

    ChildResult r = as("boss", {"--import-customers", list});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Whether a telephone match is expected depends on whether the queue held a member with a
    // telephone but no mobile.
    const std::string expectPhone = byPhone < records.size() ? "1 by telephone number" : "0 by telephone number";
    EXPECT_NE(r.out.find("1 by mobile number"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(expectPhone), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("by company name"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 rows matched no lead"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("没有这家公司"), std::string::npos) << r.out;
    const std::string mark = "已是客户";
    r = as("ann", {"--lead", gbk::toUtf8(records[byMobile][kLoginId])});
    // On the --lead line the status is the third field, so a matched company shows the customer
    // mark there.
    EXPECT_EQ(fields(lines(r.out).at(0)).at(2), mark);
    r = as("ann", {"--lead", gbk::toUtf8(records[byCompany][kLoginId])});
    EXPECT_EQ(fields(lines(r.out).at(0)).at(2), mark);
    const auto customers = lines(as("ann", {"--leads", "--status", mark}).out);
    const std::size_t marked = customers.size();
    // At least one lead per matched rule. marked is the number of rows the exports below must
    // leave out.
    EXPECT_GE(marked, byPhone < records.size() ? 3u : 2u);

    // Exports: the customers' rows left out, kept when asked; the lead
    // columns after the twelve.
    const auto csvDir = dir_ / "csv";
    // --with-leads adds the lead columns, while marked customers stay out by default.
    r = as("ann", {"灯具", "--csv", csvDir.string(), "--with-leads"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto back = testing::readCsv(dir_, csvDir / platform::toPath("灯具.csv"));
    ASSERT_FALSE(back.rows.empty());
    EXPECT_EQ(back.rows[0].size(), 16u);
    EXPECT_EQ(back.rows[0][12], "跟进人");
    EXPECT_EQ(back.rows[0][13], "跟进状态");
    const std::size_t rowsTotal = sim_->memberIds(gbk::fromUtf8("灯具")).size();
    // The header plus every queue row, less the marked ones.
    EXPECT_EQ(back.rows.size(), rowsTotal + 1 - marked);
    for (const auto& row : back.rows) EXPECT_NE(row.at(13), mark);
    // --with-suppressed alone brings every row back without the lead columns.
    r = as("ann", {"灯具", "--csv", csvDir.string(), "--with-suppressed"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    back = testing::readCsv(dir_, csvDir / platform::toPath("灯具.csv"));
    EXPECT_EQ(back.rows.size(), rowsTotal + 1);
    EXPECT_EQ(back.rows[0].size(), 12u) << "no lead columns unless asked";

    const auto merged = dir_ / "all.xlsx";
    r = as("ann", {"--merge", merged.string(), "--with-leads", "--with-suppressed"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto sheets = testing::readSheets(dir_, merged);
    ASSERT_GE(sheets.size(), 2u);
    // In the merged sheet the lead columns sit one place further right than in the CSV, so the
    // status is read from index 14.
    EXPECT_EQ(sheets[0].rows.at(0).at(13), "跟进人");
    std::size_t customerRows = 0;
    // The comparison adds 0 or 1. The size check skips rows too short to hold a status.
    for (const auto& row : sheets[0].rows) customerRows += row.size() > 14 && row[14] == mark;
    EXPECT_EQ(customerRows, marked);

    // The same list as a workbook (written by an independent writer).
    const std::string xlsx = (dir_ / "customers.xlsx").string();
    const std::string script = (dir_ / "make.py").string();
    // The workbook has a header row and two data rows: the written mobile number, and a company
    // that matches nothing.
    std::ofstream(script) << "import openpyxl, sys\nwb = openpyxl.Workbook()\nws = wb.active\n"
                             "ws.append(['公司名称', '移动电话'])\nws.append(['', '" + mobileWritten + "'])\n"
                             "ws.append(['没有这家公司', '13000000000'])\nwb.save(sys.argv[1])\n";
    const ChildResult made =
        runChild(testing::kPythonReader, {testing::readerPath(script), testing::readerPath(xlsx)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    r = as("boss", {"--import-customers", xlsx});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Both data rows are read. The unmatched one is reported as row 3, counting the header as row
    // 1.
    EXPECT_NE(r.out.find("2 customers read"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 by mobile number"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("row 3: 没有这家公司"), std::string::npos) << r.out;

    // A list naming none of the columns: said, nothing marked.
    const std::string bad = (dir_ / "bad.csv").string();
    // No header names a known column, so the import fails with code 1 instead of matching on
    // guesses.
    std::ofstream(bad) << "name,address\nx,y\n";
    r = as("boss", {"--import-customers", bad});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("names none of the columns"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace collector
