#pragma once
// The window 数据库设置: the store the program works on, either 本地文件 (the
// database file beside the program) or 团队数据库 (a team's PostgreSQL
// server: host, port, database, user, password, schema, or a pasted
// postgresql:// address that fills them). 测试连接 says what a connection
// attempt found; 保存 hands the choice to the window, which switches to it
// (the window stays open when that fails). A kept password is never shown:
// its box says 已保存 and keeps it unless a new one is typed; unticking 记住密码
// forgets it (where it is kept: password_keeper.h). While
// COLLECTOR_STORE names the store, everything is read-only.

#include <QDialog>
#include <functional>
#include <string>

#include "store/store_choice.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace collector {

class ProgramState;

// What 保存 asks for.
struct StoreSettingsRequest {
    StoreChoice choice;
    std::string typedPassword;  // empty: none typed (a kept one stays)
};

class StoreSettingsWindow : public QDialog {
    Q_OBJECT
public:
    // `save` switches to the request's store and keeps the choice; true when
    // it did (the window then closes).
    using Save = std::function<bool(const StoreSettingsRequest&)>;
    StoreSettingsWindow(ProgramState& state, Save save, QWidget* parent = nullptr);

    QRadioButton* localChoice() const { return local_; }
    QRadioButton* teamChoice() const { return team_; }
    QLineEdit* uriBox() const { return uri_; }
    QLineEdit* hostBox() const { return host_; }
    QSpinBox* portBox() const { return port_; }
    QLineEdit* databaseBox() const { return database_; }
    QLineEdit* userBox() const { return user_; }
    QLineEdit* passwordBox() const { return password_; }
    QLineEdit* schemaBox() const { return schema_; }
    QCheckBox* rememberBox() const { return remember_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    // What 测试连接 (or a pasted address) said last.
    QLabel* resultLabel() const { return result_; }
    QLabel* environmentNote() const { return environment_; }

    // The choice as the fields say it now.
    StoreSettingsRequest request() const;
    // 测试连接: one connection attempt with the fields as they are.
    void testConnection();
    // 保存.
    void saveChoice();
    // Reads a pasted address into the fields; false (said why) when it
    // cannot be read.
    bool fillFromUri(const QString& uri);

private:
    void updateEnabled();
    // `detail`: libpq's own words, behind the 详细信息 button.
    void showResult(const QString& text, bool good, const std::string& detail = {});
    // A team's server needs a database name: said before connecting.
    bool databaseNamed();
    // The location 测试连接 reaches: the typed password, else the kept one.
    std::string locationToTest() const;

    ProgramState& state_;
    Save onSave_;
    bool fromEnvironment_ = false;
    bool passwordKept_ = false;  // the keeper holds one for the saved server
    qsizetype uriLength_ = 0;    // of the address box before the last edit
    QRadioButton* local_;
    QRadioButton* team_;
    QLabel* localPath_;
    QGroupBox* teamGroup_;
    QLineEdit* uri_;
    QLineEdit* host_;
    QSpinBox* port_;
    QLineEdit* database_;
    QLineEdit* user_;
    QLineEdit* password_;
    QCheckBox* remember_;
    QLineEdit* schema_;
    QLabel* environment_;
    QLabel* result_;
    QPushButton* details_;
    QString detail_;
    QPushButton* test_;
    QPushButton* save_;
    QPushButton* cancel_;
};

}  // namespace collector
