#include "shell_test_support.h"

#include "shell/qt_translations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <thread>

#include "collect/task_runner.h"
#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/search_window.h"
#include "shell/task_event_relay.h"
#include "shell/toolbar.h"

namespace collector::testing {

QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "shell_test";
    static char* argv[] = {name, nullptr};
    // Left alive to the end of the process: widgets of static lifetime in
    // Qt itself may still refer to it.
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        // Qt's own texts in Chinese, as the program loads them at start.
        installQtTranslations(*a);
        return a;
    }();
    return *app;
}

void waitUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

MessageBoxAnswerer::MessageBoxAnswerer(bool yes) : timer_(std::make_unique<QTimer>()) {
    QObject::connect(timer_.get(), &QTimer::timeout, [this, yes] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        QStringList buttons;
        for (QAbstractButton* b : box->buttons()) buttons << b->text();
        seen.push_back({box->windowTitle(), box->text(), static_cast<int>(box->icon()), buttons,
                        box->detailedText()});
        // OK, or Yes where the box asks (replacing a file).
        QAbstractButton* answer = box->button(QMessageBox::Ok);
        if (!answer) answer = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
        if (answer) answer->click();
    });
    timer_->start(5);
}

MessageBoxAnswerer::~MessageBoxAnswerer() = default;

namespace {

// Tests talk to 127.0.0.1 only: a host that is not the loopback address (a
// built-in default) is replaced by a closed local port.
void keepHostsLocal() {
    Settings s = settings();
    bool changed = false;
    for (std::string* host : {&s.searchHost, &s.cardHost, &s.updateHost, &s.memberDomain}) {
        const bool local = host->rfind("127.0.0.1", 0) == 0 || host->rfind("localhost", 0) == 0;
        if (!local) {
            *host = host == &s.memberDomain ? "localhost:9" : "127.0.0.1:9";
            changed = true;
        }
    }
    if (changed) setSettings(s);
}

}  // namespace

Program::Program(bool createDateFolder) {
    qtApp();
    keepHostsLocal();
    if (createDateFolder) std::filesystem::create_directories(dir / "date");
    state = std::make_unique<ProgramState>(dir.str());
    window = std::make_unique<MainWindow>(*state);
}

Program::~Program() {
    window.reset();
    state.reset();
}

std::string Program::databaseFile() const { return (dir / "date" / "lingshishuj.mdb").string(); }

bool actWhenUp(const std::function<void()>& open, const std::function<QWidget*()>& find,
               const std::function<void(QWidget&)>& act) {
    bool ran = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* w = find();
        if (!w || !w->isVisible()) return;
        poll.stop();
        ran = true;
        act(*w);
    });
    poll.start();
    open();
    poll.stop();
    return ran;
}

void withSearchWindow(MainWindow& window, const std::function<void(collector::SearchWindow&)>& drive) {
    const bool ran = actWhenUp(
        [&] { window.toolbar()->button(0)->click(); },
        [] { return qobject_cast<collector::SearchWindow*>(QApplication::activeModalWidget()); },
        [&](QWidget& w) {
            auto& search = static_cast<collector::SearchWindow&>(w);
            drive(search);
            if (search.isVisible()) search.reject();
        });
    EXPECT_TRUE(ran) << "the search window did not come up modally";
}

void typeAndSubmit(collector::SearchWindow& window, const QString& keyword, SubmitBy how) {
    window.keywordBox()->clear();
    window.keywordBox()->setText(keyword);
    if (how == SubmitBy::EnterKey)
        QTest::keyClick(window.keywordBox(), Qt::Key_Return);
    else
        QTest::mouseClick(window.submitButton(), Qt::LeftButton);
}

void submitKeywords(MainWindow& window, const std::vector<QString>& keywords) {
    withSearchWindow(window, [&](collector::SearchWindow& search) {
        for (const QString& k : keywords) typeAndSubmit(search, k, SubmitBy::SubmitButton);
    });
}

bool allTasksDone(const ProgramState& state) {
    for (const auto& t : state.tasks) {
        if (!t->runner) continue;
        if (!t->runner->finished() || !t->events->idle()) return false;
    }
    return true;
}

std::vector<std::vector<std::string>> tableRowsUtf8(const std::string& file,
                                                    const std::string& tableUtf8) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    std::string quoted = "\"";
    for (char c : tableUtf8) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string sql =
        "SELECT 公司名称,联系人,用户账号,部门,职位,称呼,电话,传真,移动电话,地址,邮编,网站 FROM " +
        quoted + " ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < 12; ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::string integrityCheck(const std::string& file) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    } else {
        answer = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return answer;
}

QString qs(const std::string& gbk) { return fromGbk(gbk); }

std::string gbkOf(const char* utf8) { return gbk::fromUtf8(utf8); }

}  // namespace collector::testing
