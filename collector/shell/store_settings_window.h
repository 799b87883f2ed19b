#pragma once
// The window 数据库设置: the store the program works on, either 本地文件 (the
// database file beside the program) or 团队数据库 (a team's PostgreSQL
// server: host, port, database, user, password, schema, or a pasted
// postgresql:// address that fills them, or a team connection file that
// 导入连接文件… reads: every field, the password (kept as 记住密码 keeps it)
// and the server's CA certificate, kept in the date folder). How the
// connection is protected is chosen as 加密并验证服务器 (verify-full: needs
// the CA certificate), 仅加密 (require) or 不加密 (disable: allowed to another
// computer only as the user's explicit choice, and the main window's title
// says 未加密). 测试连接 says what a connection attempt found and how it is
// protected; 保存 hands the choice to the window, which switches to it
// (the window stays open when that fails). A kept password is never shown:
// its box says 已保存 and keeps it unless a new one is typed; unticking 记住密码
// forgets it (where it is kept: password_keeper.h). While
// COLLECTOR_STORE names the store, everything is read-only.

#include <QDialog>
#include <functional>
#include <string>

#include "store/store_choice.h"

class QButtonGroup;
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
    QPushButton* importFileButton() const { return importFile_; }
    // 加密并验证服务器, 仅加密, 不加密.
    QRadioButton* verifyChoice() const { return verify_; }
    QRadioButton* encryptOnlyChoice() const { return encryptOnly_; }
    QRadioButton* plainChoice() const { return plain_; }
    // The CA certificate known, or that none is; a warning with 不加密.
    QLabel* protectionNote() const { return protectionNote_; }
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
    // 导入连接文件…: asks for the file.
    void chooseConnectionFile();
    // Reads the connection file at `path` into the fields and keeps its CA
    // certificate in the date folder; false (said why) when it cannot.
    bool importConnectionFile(const QString& path);

private:
    void updateEnabled();
    // `detail`: libpq's own words, behind the 详细信息 button.
    void showResult(const QString& text, bool good, const std::string& detail = {});
    // A team's server needs a database name: said before connecting.
    bool databaseNamed();
    // The location 测试连接 reaches: the typed password, else the kept one.
    std::string locationToTest() const;
    // The folder beside the database file where a CA certificate is kept.
    std::string dateFolder() const;
    // The sslmode chosen, and choosing one.
    std::string chosenSslMode() const;
    void showSslMode(const std::string& mode);
    void updateProtectionNote();
    // 加密并验证服务器 needs a CA certificate: said before connecting.
    bool caKnownWhereNeeded();

    ProgramState& state_;
    Save onSave_;
    bool fromEnvironment_ = false;
    bool passwordKept_ = false;  // the keeper holds one for the saved server
    bool sslModePicked_ = false;  // the user chose the protection (else it follows the host)
    std::string caFile_;          // the server's CA certificate, when known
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
    QPushButton* importFile_;
    QButtonGroup* protection_;
    QRadioButton* verify_;
    QRadioButton* encryptOnly_;
    QRadioButton* plain_;
    QLabel* protectionNote_;
    QLabel* environment_;
    QLabel* result_;
    QPushButton* details_;
    QString detail_;
    QPushButton* test_;
    QPushButton* save_;
    QPushButton* cancel_;
};

}  // namespace collector
