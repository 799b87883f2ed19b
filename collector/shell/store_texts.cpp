/*
 * Builds the user-facing Chinese texts for the store settings window, the operation log, switching
 * stores and importing a local file, each as a function returning QString; where a function takes
 * values, they fill the %1 placeholders. A connection outcome becomes a sentence in layers:
 * probeText and connectionProblemText first pick out special cases (certificate failures, logins
 * refused for lack of encryption, plain connections the program would not try) and otherwise fall
 * back to connectionResultText, which phrases each pg::ProbeResult. Some of these cases are
 * recognised only by phrases inside the error detail text. When a name is not known, the sentence
 * uses a general wording instead of quoting an empty value.
 */
#include "store_texts.h"

#include "shell_texts.h"
#include "store/store_choice.h"

namespace collector::texts {

QString storeSettingsCommand() { return QStringLiteral("数据库设置…"); }
QString storeSettingsTitle() { return QStringLiteral("数据库设置"); }
QString localFileChoice() { return QStringLiteral("本地文件"); }
QString teamStoreChoice() { return QStringLiteral("团队数据库"); }
QString uriCaption() { return QStringLiteral("地址："); }
QString uriPlaceholder() {
    return QStringLiteral("可粘贴 postgresql://… 地址，自动填入下面各项");
}
QString hostCaption() { return QStringLiteral("主机："); }
QString portCaption() { return QStringLiteral("端口："); }
QString databaseCaption() { return QStringLiteral("数据库："); }
QString userCaption() { return QStringLiteral("用户："); }
QString passwordCaption() { return QStringLiteral("密码："); }
QString schemaCaption() { return QStringLiteral("模式（schema）："); }
QString rememberPasswordCaption() { return QStringLiteral("记住密码"); }
QString savedPasswordPlaceholder() { return QStringLiteral("已保存"); }
QString testConnectionCaption() { return QStringLiteral("测试连接"); }
QString saveCaption() { return QStringLiteral("保存"); }

QString localFileNote(const QString& path) {
    return QStringLiteral("程序旁边的数据库文件：%1").arg(path);
}

// `shown` goes inside the parentheses. The sentence tells the user that the variable wins over the
// saved choice, and that it must be removed and the program restarted before this window's
// settings apply.
QString environmentStoreNote(const QString& shown) {
    return QStringLiteral("环境变量 COLLECTOR_STORE 已指定数据库（%1），它优先于这里的设置，"
                          "这里不能修改。要改用这里的设置，请去掉这个环境变量后重新启动程序。")
        .arg(shown);
}

QString environmentStoreInvalidText() {
    return QStringLiteral("环境变量 COLLECTOR_STORE 不是团队数据库的地址（应为 "
                          "postgresql://用户@主机:端口/数据库，或 host=主机 dbname=数据库 "
                          "user=用户 这样的写法）。本地文件请在“数据库设置”里选择。"
                          "请改正或去掉这个环境变量后重新启动程序。");
}

QString noTeamStoreInBuildText() {
    return QStringLiteral("这个版本的程序不支持团队数据库，只能使用本地文件。");
}

QString testingConnectionText() { return QStringLiteral("正在连接…"); }
QString uriFilledText() { return QStringLiteral("已按粘贴的地址填好下面各项。"); }

QString uriUnreadableText() {
    return QStringLiteral("粘贴的地址读不懂：应为 postgresql://用户@主机:端口/数据库，"
                          "或 host=主机 dbname=数据库 user=用户 这样的写法。");
}

namespace {

// `named` in the given form when it is known, else `unnamed`.
QString either(const QString& value, const QString& named, const QString& unnamed) {
    // Only `named` goes through arg(), so `unnamed` must contain no placeholder; QString() serves
    // for "say nothing". Example: either("", "用户“%1”", "这个用户") gives 这个用户, while either("bob", …)
    // gives 用户“bob”.
    return value.isEmpty() ? unnamed : named.arg(value);
}

}  // namespace

// Each result maps to one sentence, and each sentence uses only the values it needs: Reached uses
// `where` and `version`, TooOld uses `version`, the two login refusals use `user`, NoDatabase uses
// `database` and Unreachable uses `where`. Callers that only know the kind pass empty strings, and
// either() then drops the names.
QString connectionResultText(pg::ProbeResult result, const QString& version, const QString& where,
                             const QString& database, const QString& user) {
    switch (result) {
    case pg::ProbeResult::Reached:
        // The sentence ends with its own full stop because probeText appends the protection
        // sentence straight after it.
        return QStringLiteral("连接成功：%1 上是 PostgreSQL %2。").arg(where, version);
    case pg::ProbeResult::TooOld:
        return QStringLiteral("连接成功，但服务器是 PostgreSQL %1，版本太旧：团队数据库需要 "
                              "PostgreSQL 12 或更新的版本，不能使用这个服务器。")
            .arg(version);
    case pg::ProbeResult::WrongPassword:
        return QStringLiteral("登录被拒绝：") +
               either(user, QStringLiteral("用户“%1”的密码不对"), QStringLiteral("密码不对")) +
               QStringLiteral("（或服务器上没有这个用户）。");
    case pg::ProbeResult::LoginRefused:
        return QStringLiteral("登录被拒绝：服务器不让") +
               either(user, QStringLiteral("用户“%1”"), QStringLiteral("这个用户")) +
               QStringLiteral("从这台电脑登录（没有这个用户，或服务器的访问规则不允许）。");
    case pg::ProbeResult::NoPassword:
        return QStringLiteral("服务器要求密码：请填写密码。");
    case pg::ProbeResult::NoDatabase:
        return either(database, QStringLiteral("服务器上没有名为“%1”的数据库"),
                      QStringLiteral("服务器上没有这个数据库")) +
               QStringLiteral("：请检查数据库名。");
    case pg::ProbeResult::Unreachable:
        return QStringLiteral("连不上服务器") + either(where, QStringLiteral(" %1"), QString()) +
               QStringLiteral("：请检查主机和端口，并确认服务器正在运行、没有被防火墙挡住。");
    case pg::ProbeResult::ServerError:
        return QStringLiteral("服务器拒绝了连接。");
    case pg::ProbeResult::BadLocation:
        return QStringLiteral("连接设置写得不对。");
    case pg::ProbeResult::Certificate:
        return QStringLiteral("加密连接没有建立：服务器的证书不对（是别的服务器的证书，或不是"
                              "信任的机构签发的），或服务器不支持加密连接。");
    case pg::ProbeResult::ServerGone:
        return QStringLiteral("服务器断开了连接（服务器重新启动了，或网络中断了）。");
    case pg::ProbeResult::PlainRefused:
        return QStringLiteral("没有连接：这个设置会让数据不加密地经过网络发到另一台电脑。"
                              "请选择加密连接。");
    }
    // Reached only for a value that the switch does not name, since every listed case returns.
    return {};
}

// Gives one of three levels for an encrypted connection. nameChecked is tested before verified, so
// a certificate that passed both checks is reported as fully verified rather than as CA-only. For
// an unencrypted connection, `thisMachine` alone decides whether the text is a warning or a note
// that no data crosses the network.
QString protectionText(const pg::TlsState& tls, bool thisMachine) {
    if (!tls.encrypted)
        return thisMachine ? QStringLiteral("没有加密（服务器在这台电脑上，数据不经过网络）。")
                           : QStringLiteral("没有加密：数据和密码以明文经过网络，别人可能看到。");
    // "TLS 1.3" of "TLSv1.3".
    QString protocol = QString::fromStdString(tls.protocol);
    // mid(4) drops the four characters "TLSv": "TLSv1.3" becomes "TLS 1.3". Any other protocol
    // string is shown as it is, and an empty one leaves plain 已加密.
    if (protocol.startsWith(QLatin1String("TLSv")))
        protocol = QStringLiteral("TLS ") + protocol.mid(4);
    const QString encrypted = protocol.isEmpty() ? QStringLiteral("已加密")
                                                 : QStringLiteral("已加密（%1）").arg(protocol);
    if (tls.nameChecked) return encrypted + QStringLiteral("，服务器证书已验证。");
    if (tls.verified)
        return encrypted + QStringLiteral("，服务器证书是信任的 CA 签发的（没有核对主机名）。");
    return encrypted + QStringLiteral("，但没有验证服务器证书：不能确定连上的就是团队的服务器。");
}

// Only the four recognised TLS failures get their own sentence. None and Other fall through to the
// generic certificate sentence. An empty `host` reads 这个主机.
QString certificateProblemText(pg::TlsFailure failure, const QString& host) {
    switch (failure) {
    case pg::TlsFailure::WrongHost:
        return QStringLiteral("加密连接没有建立：服务器的证书是发给别的主机名的，不是") +
               either(host, QStringLiteral("“%1”"), QStringLiteral("这个主机")) +
               QStringLiteral("。可能连错了服务器；主机要填证书上的名字（连接文件里的主机名）。");
    case pg::TlsFailure::UnknownCa:
        return QStringLiteral("加密连接没有建立：服务器的证书不是信任的 CA 签发的（导入的 CA "
                              "证书不是这个服务器的，或连上的不是团队的服务器）。");
    case pg::TlsFailure::ServerWithoutTls:
        return QStringLiteral("加密连接没有建立：这个服务器不支持加密连接。请让管理员给服务器"
                              "开启 TLS；只在可信的网络里才可以选“不加密”。");
    case pg::TlsFailure::NoCaFile:
        return QStringLiteral("加密连接没有建立：找不到服务器的 CA 证书文件。请重新导入连接文件。");
    case pg::TlsFailure::None:
    case pg::TlsFailure::Other: break;
    }
    // The generic Certificate text needs no names, so empty strings are passed.
    return connectionResultText(pg::ProbeResult::Certificate, {}, {}, {}, {});
}

namespace {

// A login the server refused because it takes encrypted connections only
// (pg_hba's hostssl): "... no encryption".
bool refusedForNoEncryption(const std::string& detail) {
    // A plain substring test: any detail containing this phrase counts, whatever else it says.
    return detail.find("no encryption") != std::string::npos;
}

QString plainRefusedByServerText() {
    return QStringLiteral("登录被拒绝：服务器只接受加密连接。请选择“加密并验证服务器”或“仅加密”。");
}

}  // namespace

// The version is cut to its first space-separated word, so the sentences show just a number.
// Reached gets the protection sentence appended, and whether the host is this computer decides how
// unencrypted is worded. Certificate is refined by probe.tlsFailure. LoginRefused is first checked
// for the no-encryption phrase. Every other result, and a LoginRefused without that phrase, falls
// back to connectionResultText.
QString probeText(const pg::ServerProbe& probe, const QString& where, const QString& database,
                  const QString& user) {
    // "15.5" of "15.5 (Debian 15.5-0+deb12u1)".
    const QString version = QString::fromStdString(probe.versionText).section(QLatin1Char(' '), 0, 0);
    const QString host = where.section(QLatin1Char(':'), 0, -2);
    switch (probe.result) {
    case pg::ProbeResult::Reached:
        return connectionResultText(probe.result, version, where, database, user) +
               protectionText(probe.tls, isThisMachine(host.toStdString()));
    case pg::ProbeResult::Certificate:
        return certificateProblemText(probe.tlsFailure, host);
    case pg::ProbeResult::LoginRefused:
        if (refusedForNoEncryption(probe.detail)) return plainRefusedByServerText();
        break;
    default: break;
    }
    return connectionResultText(probe.result, version, where, database, user);
}

// Only the detail text is known here, so the sentences use the general wording without names. The
// program's own refusal to send data in clear is checked first; after that, the detail is
// classified, certificate failures are sub-classified with an empty host, and refusals for lack of
// encryption get their own text.
QString connectionProblemText(const std::string& detail) {
    // Not tried at all: it would have crossed the network in clear (pg_tls.h).
    if (detail.find("cross the network unencrypted") != std::string::npos)
        return connectionResultText(pg::ProbeResult::PlainRefused, {}, {}, {}, {});
    const pg::ProbeResult kind = pg::classifyConnectionError(detail);
    if (kind == pg::ProbeResult::Certificate)
        return certificateProblemText(pg::classifyTlsFailure(detail), {});
    if (kind == pg::ProbeResult::LoginRefused && refusedForNoEncryption(detail))
        return plainRefusedByServerText();
    return connectionResultText(kind, {}, {}, {}, {});
}

QString importConnectionFileCaption() { return QStringLiteral("导入连接文件…"); }
QString connectionFileDialogTitle() { return QStringLiteral("选择团队的连接文件"); }
QString connectionFileFilter() {
    return QStringLiteral("团队连接文件 (*.collector-team);;所有文件 (*)");
}

// `withCa` adds the clause saying the server's CA certificate was kept. The rest reminds the user
// to test the connection and then save.
QString connectionFileFilledText(bool withCa) {
    return QStringLiteral("已按连接文件填好下面各项") +
           (withCa ? QStringLiteral("，服务器的 CA 证书已保存") : QString()) +
           QStringLiteral("。保存后密码按“记住密码”保存。请点“测试连接”检查，再点“保存”。");
}

QString connectionFileUnreadableText(const QString& path) {
    return QStringLiteral("连接文件“%1”读不了：它不是团队的连接文件（名字.collector-team），"
                          "或已经损坏。请向团队的管理员重新要一份。")
        .arg(path);
}

QString caNotKeptText(const QString& reason) {
    // "\r\n" puts the reason on its own line, as every *Text function that takes a reason does.
    return QStringLiteral("服务器的 CA 证书保存不了，没有导入。\r\n原因：") + reason;
}

QString caUnreadableReason(const QString& path) {
    return QStringLiteral("“%1”不是 PEM 格式的证书文件（或读不了）。").arg(path);
}

QString encryptionCaption() { return QStringLiteral("加密："); }
QString verifyServerChoice() { return QStringLiteral("加密并验证服务器"); }
QString encryptOnlyChoice() { return QStringLiteral("仅加密"); }
QString noEncryptionChoice() { return QStringLiteral("不加密"); }

QString caCertificateNote(const QString& path) {
    return QStringLiteral("服务器的 CA 证书：%1").arg(path);
}

QString noCaCertificateNote() {
    return QStringLiteral("没有服务器的 CA 证书（“加密并验证服务器”需要它，导入连接文件时一起导入）。");
}

QString plainToNetworkNote() {
    return QStringLiteral("不加密时，数据和密码以明文经过网络，别人可能看到：只在可信的网络里使用。");
}

QString verifyNeedsCaText() {
    return QStringLiteral("“加密并验证服务器”需要服务器的 CA 证书，现在没有：请用“导入连接文件…”"
                          "导入带证书的连接文件，或改选“仅加密”。");
}

QString unencryptedTitleMark() { return QStringLiteral("（未加密）"); }

QString operationLogCommand() { return QStringLiteral("操作记录…"); }
QString operationLogTitle() { return QStringLiteral("操作记录"); }

QString operationLogNote() {
    return QStringLiteral("团队数据库里每一次删除任务、清空和重新采集：谁、在哪台电脑上、什么时候做的，"
                          "删掉了多少行。最新的在最上面。");
}

QStringList operationLogHeaders() {
    return {QStringLiteral("时间"), QStringLiteral("账号"), QStringLiteral("电脑"),
            QStringLiteral("操作"), QStringLiteral("关键字"), QStringLiteral("删除的行数")};
}

// The three known action codes get Chinese names. Any other code is shown as stored, so a new
// action still appears in the log.
QString operationActionName(const std::string& action) {
    if (action == "delete") return QStringLiteral("删除任务");
    if (action == "empty") return QStringLiteral("清空");
    if (action == "recollect") return QStringLiteral("重新采集");
    return QString::fromStdString(action);
}

QString operationLogEmptyText() {
    return QStringLiteral("还没有人删除或重新采集过团队的关键字。");
}

QString operationLogNeedsTeamStoreText() {
    return QStringLiteral("只有团队数据库有操作记录。请先在“数据库设置…”中选择团队数据库。");
}

QString operationLogUnreadableText(const QString& reason) {
    return QStringLiteral("操作记录读不出来。\r\n原因：") + reason;
}

QString databaseNameMissingText() { return QStringLiteral("请填写数据库名。"); }

QString detailsCaption() { return QStringLiteral("详细信息"); }
QString hideDetailsCaption() { return QStringLiteral("隐藏详细信息"); }

// With an empty `shown` the bare title is used, so no dangling " - " appears.
QString mainWindowTitleWithStore(const QString& shown) {
    return shown.isEmpty() ? mainWindowTitle() : mainWindowTitle() + QStringLiteral(" - ") + shown;
}

QString storeSettingsHint() {
    return QStringLiteral("\r\n请用任务列表右键菜单中的“数据库设置…”（Ctrl+,）检查设置。");
}

QString switchWhileRunningText() {
    return QStringLiteral("有任务正在采集，现在不能切换数据库。请先停止所有采集任务，再切换。");
}

QString switchFailedText(const QString& reason) {
    return QStringLiteral("新的数据库打不开，仍在使用原来的数据库。\r\n原因：") + reason;
}

QString settingsNotSavedText(const QString& reason) {
    return QStringLiteral("已切换数据库，但设置没有保存，下次启动时仍会打开原来的数据库。\r\n原因：") +
           reason;
}

QString importCommand() { return QStringLiteral("导入本地文件…"); }
QString importCommandName() { return QStringLiteral("导入本地文件"); }
QString importDialogTitle() { return QStringLiteral("选择要导入团队数据库的本地文件"); }
QString importFileFilter() {
    return QStringLiteral("数据库文件 (*.mdb *.db *.sqlite);;所有文件 (*)");
}
QString importProgressTitle() { return QStringLiteral("导入本地文件"); }

// An empty `lastKeyword` leaves out the 刚处理完 clause. Example: done 3, total 10 gives
// 正在导入关键字（3/10）…. The arg() calls are chained one number at a time.
QString importProgressText(qulonglong done, qulonglong total, const QString& lastKeyword) {
    if (lastKeyword.isEmpty())
        return QStringLiteral("正在导入关键字（%1/%2）…").arg(done).arg(total);
    return QStringLiteral("正在导入关键字（%1/%2），刚处理完“%3”…").arg(done).arg(total).arg(lastKeyword);
}

QString importStoppingText() {
    return QStringLiteral("正在停止：这个关键字导入完就停下…");
}

QString importNeedsTeamStoreText() {
    return QStringLiteral("只有打开团队数据库时才能导入本地文件。请先在“数据库设置…”中选择团队数据库。");
}

QString importNoFileText(const QString& path) {
    return QStringLiteral("“%1”不是一个数据库文件。").arg(path);
}

QString importOpenFailedText(const QString& path, const QString& reason) {
    return QStringLiteral("文件“%1”打不开，没有导入。\r\n原因：%2").arg(path, reason);
}

QString importNothingText(const QString& path) {
    return QStringLiteral("文件“%1”中没有可以导入的关键字。").arg(path);
}

// `stopped` chooses between the cancelled sentence (copied and left) and the finished one (copied
// only). Each non-empty list is then added on its own line with its count. Example: copied 5,
// existing {a, b}, not stopped gives 导入完成：复制了 5 个关键字。 followed by a new line with 团队数据库中已有、没有导入的 2
// 个：a、b.
QString importSummaryText(qulonglong copied, const QStringList& existing,
                          const QStringList& failedWithReasons, bool stopped, qulonglong left) {
    QString text = stopped ? QStringLiteral("导入已取消：复制了 %1 个关键字，还有 %2 个没有处理。")
                                 .arg(copied)
                                 .arg(left)
                           : QStringLiteral("导入完成：复制了 %1 个关键字。").arg(copied);
    if (!existing.isEmpty())
        text += QStringLiteral("\r\n团队数据库中已有、没有导入的 %1 个：").arg(existing.size()) +
                existing.join(QStringLiteral("、"));
    if (!failedWithReasons.isEmpty())
        text += QStringLiteral("\r\n导入失败的 %1 个：").arg(failedWithReasons.size()) +
                failedWithReasons.join(QStringLiteral("；"));
    return text;
}

// Two phrases in the engine's reason are turned into Chinese, with "no task state" tested first.
// Any other reason is passed through untranslated.
QString importUnreadableReason(const QString& engineWhy) {
    if (engineWhy.contains(QLatin1String("no task state")))
        return QStringLiteral("有资料但没有任务进度（旧版本程序的文件）");
    if (engineWhy.contains(QLatin1String("do not match")))
        return QStringLiteral("资料和任务进度对不上");
    return engineWhy;
}

QString importNotCreatedReason() { return QStringLiteral("团队数据库中建不了这个关键字"); }
QString importBeingCollectedReason() {
    return QStringLiteral("另一个程序正在往这个文件里采集它，等它采集完再导入");
}
QString importNotADatabaseText(const QString& path) {
    return QStringLiteral("文件“%1”不是本程序的数据库文件，没有导入。").arg(path);
}
QString importNotWholeReason() {
    return QStringLiteral("没能全部写入团队数据库，已写入的部分已撤回");
}

QString importFailedEntry(const QString& keyword, const QString& reason) {
    // Gives keyword（reason）, for example 苹果（资料和任务进度对不上）.
    return QStringLiteral("%1（%2）").arg(keyword, reason);
}

}  // namespace collector::texts
