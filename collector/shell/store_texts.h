#pragma once
// The texts of the store's settings window, of switching stores and of
// importing a local file into a team's store.

#include <QString>
#include <QStringList>
#include <string>

#include "store/postgres/pg_probe.h"

namespace collector::texts {

QString storeSettingsCommand();  // 数据库设置…
QString storeSettingsTitle();    // 数据库设置
QString localFileChoice();       // 本地文件
QString teamStoreChoice();       // 团队数据库
QString uriCaption();
QString uriPlaceholder();
QString hostCaption();
QString portCaption();
QString databaseCaption();
QString userCaption();
QString passwordCaption();
QString schemaCaption();
QString rememberPasswordCaption();  // 记住密码
QString savedPasswordPlaceholder();  // 已保存
QString testConnectionCaption();     // 测试连接
QString saveCaption();               // 保存
QString localFileNote(const QString& path);
QString environmentStoreNote(const QString& shown);
// COLLECTOR_STORE names no team server (a file path, a mistyped address).
QString environmentStoreInvalidText();
QString noTeamStoreInBuildText();
QString testingConnectionText();  // 正在连接…
QString uriFilledText();
QString uriUnreadableText();

// What a connection attempt found, in plain words; `where` is host:port.
// Never libpq's own English: that is shown behind 详细信息.
QString probeText(const pg::ServerProbe& probe, const QString& where, const QString& database,
                  const QString& user);
// The same for a result known by its kind; what is not known is left out.
QString connectionResultText(pg::ProbeResult result, const QString& version, const QString& where,
                             const QString& database, const QString& user);
// A failed operation's connection error (libpq's or the server's English)
// in plain words.
QString connectionProblemText(const std::string& detail);
QString databaseNameMissingText();  // 请填写数据库名。
// How an open connection is protected: "已加密（TLS 1.3），服务器证书已验证".
// `thisMachine`: the server is on this computer (nothing crosses a network).
QString protectionText(const pg::TlsState& tls, bool thisMachine);
// Why an encrypted connection could not be made; `host` as typed.
QString certificateProblemText(pg::TlsFailure failure, const QString& host);

// Connection files and the protection of the connection.
QString importConnectionFileCaption();  // 导入连接文件…
QString connectionFileDialogTitle();
QString connectionFileFilter();
QString connectionFileFilledText(bool withCa);
QString connectionFileUnreadableText(const QString& path);
QString caNotKeptText(const QString& reason);
QString caUnreadableReason(const QString& path);  // not a PEM certificate
QString encryptionCaption();         // 加密：
QString verifyServerChoice();        // 加密并验证服务器
QString encryptOnlyChoice();         // 仅加密
QString noEncryptionChoice();        // 不加密
QString caCertificateNote(const QString& path);
QString noCaCertificateNote();
QString plainToNetworkNote();        // 不加密 to another computer
QString verifyNeedsCaText();         // 加密并验证服务器 without a CA certificate
// Appended to the store in the main window's title when the connection to
// another computer is not encrypted.
QString unencryptedTitleMark();      // （未加密）

// The team's log of deletes and re-collects (操作记录…).
QString operationLogCommand();       // 操作记录…
QString operationLogTitle();         // 操作记录
QString operationLogNote();          // what the log holds, above it
QStringList operationLogHeaders();   // 时间 账号 电脑 操作 关键字 删除的行数
QString operationActionName(const std::string& action);
QString operationLogEmptyText();
QString operationLogNeedsTeamStoreText();
QString operationLogUnreadableText(const QString& reason);
QString detailsCaption();           // 详细信息
QString hideDetailsCaption();       // 隐藏详细信息

// The main window's title with the store open: the file's path or the
// server's address without its password.
QString mainWindowTitleWithStore(const QString& shown);
// Said at start-up after the reason when the chosen server cannot be used.
QString storeSettingsHint();

// Switching stores.
QString switchWhileRunningText();  // 有任务正在采集…
QString switchFailedText(const QString& reason);
QString settingsNotSavedText(const QString& reason);

// Importing a local file.
QString importCommand();  // 导入本地文件…
QString importCommandName();  // 导入本地文件 (in a refusal)
QString importDialogTitle();
QString importFileFilter();
QString importProgressTitle();
QString importProgressText(qulonglong done, qulonglong total, const QString& lastKeyword);
QString importStoppingText();
QString importNeedsTeamStoreText();
QString importNoFileText(const QString& path);
QString importOpenFailedText(const QString& path, const QString& reason);
QString importNothingText(const QString& path);
// The summary: copied; refused because they exist (names); failed (name and
// reason each); `stopped` when the user cancelled before the end.
QString importSummaryText(qulonglong copied, const QStringList& existing,
                          const QStringList& failedWithReasons, bool stopped, qulonglong left);
// Why one keyword was not copied (from the engine's outcome).
QString importUnreadableReason(const QString& engineWhy);
QString importNotCreatedReason();
QString importBeingCollectedReason();
QString importNotADatabaseText(const QString& path);
QString importNotWholeReason();
QString importFailedEntry(const QString& keyword, const QString& reason);

}  // namespace collector::texts
