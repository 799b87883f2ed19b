/*
 * Returns each fixed Chinese text of the desktop program as a new QString, filling the
 * placeholders of the messages from their arguments. The main title and the about text take the
 * build's version from the settings through versionText. failureReason turns the engine's English
 * failure reasons into Chinese: it splits off a known request name before the first ": ", reads an
 * HTTP status, or otherwise looks for known English words. Text it does not recognise is kept
 * after a Chinese prefix. The task list's titles reuse the single-title functions, so the header
 * and those texts stay identical.
 */
#include "shell_texts.h"

#include "common/settings.h"
#include "common/version.h"

namespace collector::texts {

namespace {

// The build's version as the texts name it: without its dots, "v01" for
// v0.1 (the title writes the leading v as V).
QString versionText(bool capital) {
    QString v = QString::fromStdString(compactVersion(settings().ownVersion));
    // Only the first character is changed, and only when it is a lowercase v, so a version without
    // that prefix comes back the same in both forms.
    if (capital && v.startsWith(QLatin1Char('v'))) v[0] = QLatin1Char('V');
    return v;
}

}  // namespace

QString mainWindowTitle() { return QStringLiteral("霁隼用户采集器（阿里巴巴）") + versionText(true); }
QString searchWindowTitle() { return QStringLiteral("              公司信息搜索"); }
QString exportWindowTitle() { return QStringLiteral("EXECL导出。。。。"); }
QString messageTitle() { return QStringLiteral("信息："); }

QString startPageCaption() { return QStringLiteral("起始页"); }
QString taskGroupCaption() { return QStringLiteral("采集任务"); }
QString searchGroupCaption() { return QStringLiteral("输入搜索关键字"); }
QString submitCaption() { return QStringLiteral("确定提交"); }
QString cancelCaption() { return QStringLiteral("取消"); }

QString customerServiceCaption() { return QStringLiteral("客服信息"); }
QString exportCaption() { return QStringLiteral("导出"); }
QString helpCaption() { return QStringLiteral("帮助"); }
QString aboutCaption() { return QStringLiteral("关于"); }
QString exitCaption() { return QStringLiteral("退出"); }

QString statusAtStart() { return QStringLiteral("状态：程序准备好可以搜索"); }
QString statusReadyToSearch() { return QStringLiteral("状态：程序准备好，可以搜索"); }

QStringList taskViewColumnTitles() {
    return {QStringLiteral("公司名称"), QStringLiteral("联系人"), QStringLiteral("用户账号"),
            QStringLiteral("部门"),     QStringLiteral("职位"),   QStringLiteral("称呼"),
            QStringLiteral("电话"),     QStringLiteral("传真"),   QStringLiteral("移动电话"),
            QStringLiteral("地址"),     QStringLiteral("邮编"),   QStringLiteral("网站"),
            QString()};
}

// Seven titles. The last four come from the functions further down, so the list header and code
// that uses those functions share one text.
QStringList taskListColumnTitles() {
    return {QStringLiteral("任务名称"), QStringLiteral("任务总量"), QStringLiteral("完成数量"),
            stateColumnTitle(), failedColumnTitle(), addedColumnTitle(), workersColumnTitle()};
}

QString makerSiteAddress() { return QStringLiteral("https://www.example.com/collector/"); }

// The about text uses the lowercase form of the version, while the main title uses the capital
// one.
QString aboutText() {
    return QStringLiteral("霁隼采集器（阿里巴巴）") + versionText(false) +
           QStringLiteral("测试版\r\n软件官方网址：") + makerSiteAddress();
}

QString helpText() { return QStringLiteral("详细看软件起始页说明！"); }
QString failedText() { return QStringLiteral("失败"); }

QString databaseUnusableText(const QString& reason) {
    return QStringLiteral("临时数据库无法使用，采集到的资料将不会保存，程序照常运行。\r\n原因：") +
           reason;
}

QString emptyKeywordText() {
    return QStringLiteral("请输入搜索关键字：空的关键字不能搜索。");
}

QString keywordOutsideGb2312Text() {
    return QStringLiteral("关键字中有GB2312以外的字符，不能搜索。请只用简体汉字、字母和数字。");
}

QString reservedKeywordText() {
    return QStringLiteral("以“MSys”开头的名字留给任务记录使用，不能作为关键字。请换一个关键字。");
}

QString heldElsewhereText(const QString& keyword, const QString& holder) {
    return QStringLiteral("任务“%1”正由另一个程序（%2）采集，现在不能操作。请等它采集完再试。")
        .arg(keyword, holder);
}

QString taskLimitText(int limit) {
    return QStringLiteral("任务数已达上限（%1个），不能再添加任务。请重新启动程序后再搜索。")
        .arg(limit);
}

QString searchLimitText(int limit) {
    return QStringLiteral("新搜索已达上限（%1个），不能再开始新的采集。请重新启动程序后再搜索。")
        .arg(limit);
}

QString duplicateTaskText(int taskNumber, const QString& keyword) {
    // %1 is the task number and %2 the keyword, though the keyword comes first in the sentence.
    // Chained arg calls fill the lowest placeholder first, so 3 and 灯具 give 关键字“灯具”已经是本次运行的第3个任务….
    return QStringLiteral("关键字“%2”已经是本次运行的第%1个任务，不能再提交一次。"
                          "请在任务列表或它的标签页上查看、继续或重新采集。")
        .arg(taskNumber)
        .arg(keyword);
}

QString stopCommand() { return QStringLiteral("停止采集"); }
QString resumeCommand() { return QStringLiteral("继续采集"); }
QString recollectCommand() { return QStringLiteral("重新采集"); }
QString deleteCommand() { return QStringLiteral("删除任务"); }
QString refreshCommand() { return QStringLiteral("刷新"); }
QString addedColumnTitle() { return QStringLiteral("新增"); }
QString workersColumnTitle() { return QStringLiteral("工作者"); }

QString workerLine(const QString& host, long long pid, bool thisWindow, bool holder,
                   std::size_t claimed) {
    // Host first, then the process ID. The flags are appended in a fixed order, and a claimed
    // count of zero adds nothing. E.g. pc1, 4120, this window, 5 claimed gives pc1 进程
    // 4120（本窗口），领取了5位用户.
    QString line = QStringLiteral("%1 进程 %2").arg(host).arg(pid);
    if (thisWindow) line += QStringLiteral("（本窗口）");
    if (holder) line += QStringLiteral("，持有任务");
    if (claimed > 0) line += QStringLiteral("，领取了%1位用户").arg(claimed);
    return line;
}

QString storeUnreachableText(const QString& why) {
    return QStringLiteral("数据库连接中断，任务在等待：%1").arg(why);
}
QString stateRefreshFailed() { return QStringLiteral("刷新失败"); }

QString refreshWhileRunningText(const QString& keyword) {
    return QStringLiteral("任务“%1”正在采集，不能刷新。请等采集结束或先停止采集。").arg(keyword);
}

QString refreshIncompleteText(const QString& keyword) {
    return QStringLiteral("任务“%1”还没有采集完成，不能刷新。请先用“继续采集”把它采完。")
        .arg(keyword);
}

QString newRowTip(const QString& firstCollected) {
    return QStringLiteral("上次刷新新增的成员，首次采集于%1").arg(firstCollected);
}
QString stateColumnTitle() { return QStringLiteral("状态"); }
QString failedColumnTitle() { return QStringLiteral("失败数量"); }
QString stateCollecting() { return QStringLiteral("采集中"); }
QString stateComplete() { return QStringLiteral("已完成"); }
QString stateUnfinished() { return QStringLiteral("未完成"); }
QString stateStopping() { return QStringLiteral("正在停止"); }
QString stateStopped() { return QStringLiteral("已停止"); }
QString stateSearchFailed() { return QStringLiteral("搜索失败"); }

QString notRunningText(const QString& keyword) {
    return QStringLiteral("任务“%1”没有在采集，不用停止。").arg(keyword);
}

QString alreadyCompleteText(const QString& keyword) {
    return QStringLiteral("任务“%1”已经采集完成，没有要继续采集的成员。"
                          "要再采集一遍，请用“重新采集”。")
        .arg(keyword);
}

QString alreadyRunningText(const QString& keyword) {
    return QStringLiteral("任务“%1”正在采集中。").arg(keyword);
}

QString stopFirstText(const QString& keyword, const QString& command) {
    // A single arg call puts the keyword in %1 and the command in %2, so a keyword that contains
    // %2 is not replaced by the command.
    return QStringLiteral("任务“%1”正在采集，不能%2。请先停止采集。").arg(keyword, command);
}

QString needsDatabaseText() {
    return QStringLiteral("临时数据库无法使用，任务的进度没有保存，不能执行这个命令。");
}

QString stateUnreadableText(const QString& keyword) {
    return QStringLiteral("读不到任务“%1”的进度，不能继续采集。").arg(keyword);
}

QString recollectQuestion(const QString& keyword, int rows) {
    return QStringLiteral("重新采集将清空任务“%1”已有的%2条资料，然后重新搜索、采集。\r\n确定要重新采集吗？")
        .arg(keyword)
        .arg(rows);
}

QString deleteQuestion(const QString& keyword, int rows) {
    return QStringLiteral("删除任务将关闭“%1”的标签页，并从数据库中删除它的%2条资料和进度。\r\n确定要删除吗？")
        .arg(keyword)
        .arg(rows);
}

QString commandFailedText(const QString& command, const QString& keyword) {
    return QStringLiteral("任务“%2”%1失败：数据库没有写成。").arg(command, keyword);
}

QString failedRowTip(const QString& reason) {
    return QStringLiteral("这一行没有采集成功（%1）。用“继续采集”可以重试。").arg(failureReason(reason));
}

namespace {

// The request the engine names before the colon.
QString requestName(const QString& what) {
    // Only these three request names are translated. An unknown name comes back unchanged, which
    // failureReason takes as a sign that the text before the colon is not a request name.
    if (what == QLatin1String("member card")) return QStringLiteral("会员名片");
    if (what == QLatin1String("contact page")) return QStringLiteral("联系方式页面");
    if (what == QLatin1String("search page")) return QStringLiteral("搜索结果页");
    return what;
}

// Listed codes are checked first. Any other status of 500 or above is a server error, and
// everything else is a wrong answer. E.g. 502 gives 服务器出错（HTTP 502） and 418 gives 服务器回答错误（HTTP
// 418）.
QString httpStatusReason(int status) {
    const QString code = QStringLiteral("HTTP %1").arg(status);
    if (status == 404 || status == 410) return QStringLiteral("页面不存在（%1）").arg(code);
    if (status == 401 || status == 403) return QStringLiteral("服务器拒绝访问（%1）").arg(code);
    if (status == 408) return QStringLiteral("服务器等待请求超时（%1）").arg(code);
    if (status == 429) return QStringLiteral("请求太频繁，被服务器限制（%1）").arg(code);
    if (status == 503) return QStringLiteral("服务器暂时不可用（%1）").arg(code);
    if (status >= 500) return QStringLiteral("服务器出错（%1）").arg(code);
    return QStringLiteral("服务器回答错误（%1）").arg(code);
}

// What went wrong, from the HTTP layer's words (libcurl's messages and our
// own); anything unknown is kept, after a Chinese word.
QString problemReason(const QString& problem) {
    // Matching uses the lowercased copy, while the number and any kept text are read from the
    // trimmed original.
    const QString p = problem.trimmed();
    const QString lower = p.toLower();
    if (lower.startsWith(QLatin1String("http "))) {
        bool ok = false;
        // The status is the first three characters after "http " and any blanks, e.g. "HTTP 503
        // Service Unavailable" gives 503. When those characters are not a number, the known words
        // below are tried instead.
        const int status = p.mid(5).trimmed().left(3).toInt(&ok);
        if (ok) return httpStatusReason(status);
    }
    struct Known {
        const char* words;
        const char* chinese;
    };
    // The first entry whose words occur anywhere in the lowercased text wins, so order matters.
    // "Connection reset by peer" gives 连接中断，没有收完 because "reset" comes before "connect", and
    // "Connection timed out" gives 连接超时.
    static const Known known[] = {
        {"timeout", "连接超时"},
        {"timed out", "连接超时"},
        {"resolve", "找不到服务器（域名解析失败）"},
        {"size cap", "服务器回答的内容太大"},
        {"too large", "服务器回答的内容太大"},
        {"nothing", "服务器没有回答"},
        {"empty reply", "服务器没有回答"},
        {"receiv", "连接中断，没有收完"},
        {"reset", "连接中断，没有收完"},
        {"partial", "连接中断，没有收完"},
        {"ssl", "安全连接失败"},
        {"certificate", "安全连接失败"},
        {"connect", "连不上服务器"},
        {"refused", "连不上服务器"},
        {"stopped", "已停止"},
        {"aborted", "已停止"},
        {"request failed", "请求失败"},
    };
    for (const Known& k : known)
        if (lower.contains(QLatin1String(k.words))) return QString::fromUtf8(k.chinese);
    // With no known words, an empty or all-blank reason gives just 请求失败. Any other reason keeps
    // its trimmed English after 请求失败：.
    return p.isEmpty() ? QStringLiteral("请求失败") : QStringLiteral("请求失败：") + p;
}

}  // namespace

QString failureReason(const QString& engineReason) {
    // Only the first ": " splits the reason. A colon at position 0, or none at all, means there is
    // no request name.
    const qsizetype colon = engineReason.indexOf(QLatin1String(": "));
    if (colon > 0) {
        const QString what = engineReason.left(colon).trimmed();
        const QString name = requestName(what);
        // When the prefix is not a known request name, the whole reason goes to problemReason,
        // prefix included. E.g. "contact page: Timeout was reached" gives 联系方式页面：连接超时, while
        // "proxy: Timeout" gives only 连接超时.
        if (name != what) return name + QStringLiteral("：") + problemReason(engineReason.mid(colon + 2));
    }
    return problemReason(engineReason);
}

QString unfinishedAtStartText(int count) {
    return QStringLiteral("数据库中有%1个未完成的任务").arg(count);
}

QString exportDialogTitle() { return QStringLiteral("导出资料"); }
QString exportSucceededText() { return QStringLiteral("导出成功!"); }

QString exportFailedText(const QString& reason) {
    return QStringLiteral("导出失败，文件没有写成。\r\n原因：") + reason;
}

QString exportNeedsTaskPageText() {
    return QStringLiteral("请先选择一个任务页，再导出该任务的资料。");
}

QString exportRunningText() {
    return QStringLiteral("正在导出，请等这次导出结束后再导出。");
}

QString exportFilterWorkbook() { return QStringLiteral("*.xlsx"); }
QString exportFilterCsv() { return QStringLiteral("CSV (*.csv)"); }

QString exportSucceededText(qulonglong changedCells, qulonglong replaced, qulonglong cut) {
    // With no changed cells this is the plain success text, whatever replaced and cut say.
    // Otherwise each nonzero cause is listed, joined by a Chinese comma. E.g. 5, 3, 2 gives the
    // success text, then 有 5 个单元格… and the two causes with 3 and 2.
    if (changedCells == 0) return exportSucceededText();
    QStringList why;
    if (replaced) why << QStringLiteral("%1 个含有无法识别的字节（已换成 \uFFFD）").arg(replaced);
    if (cut) why << QStringLiteral("%1 个超过 32767 个字符（已截断）").arg(cut);
    return exportSucceededText() +
           QStringLiteral("\r\n有 %1 个单元格的内容与原资料不同：").arg(changedCells) +
           why.join(QStringLiteral("，")) + QStringLiteral("。");
}

QString exportAllCaption() { return QStringLiteral("导出全部…"); }

QString exportShownRowsNote(qulonglong rows) {
    return QStringLiteral("导出当前显示的 %1 行").arg(rows);
}

QString filterPlaceholder() {
    return QStringLiteral("筛选：输入任一列中的文字（Ctrl+L）");
}
QString filterMobileOnlyCaption() { return QStringLiteral("只看有手机"); }
QString filterHideFailedCaption() { return QStringLiteral("隐藏失败"); }

QString rowCountText(qulonglong shown, qulonglong total, bool filtered) {
    // Unfiltered, only the total is shown and `shown` is ignored.
    if (!filtered) return QStringLiteral("共 %1 行").arg(total);
    return QStringLiteral("显示 %1 行，共 %2 行").arg(shown).arg(total);
}

QString copyCommand() { return QStringLiteral("复制"); }
QString copyMobileCommand() { return QStringLiteral("复制手机号码"); }

QString statusCollecting() { return QStringLiteral("状态：加载完成，正在采集"); }
QString statusSearchFailed() { return QStringLiteral("状态：搜索失败"); }
QString statusStopped() { return QStringLiteral("状态：已停止采集"); }

QString stoppedProgressText(qulonglong done, qulonglong total) {
    return QStringLiteral("已停止：分析了%1/%2位用户的信息").arg(done).arg(total);
}

QString deletedTaskText(const QString& keyword) {
    return QStringLiteral("任务“%1”已删除").arg(keyword);
}

QString finishedWithFailuresText(qulonglong total, qulonglong failed) {
    // A failed count at or above the total counts as all failed. This includes a total of 0, which
    // gives 0位用户信息全部分析失败….
    if (failed >= total) return QStringLiteral("%1位用户信息全部分析失败，没有资料可导出").arg(total);
    return QStringLiteral("%1位用户信息分析完成，其中%2位失败，可以导出").arg(total).arg(failed);
}
QString exportAllDialogTitle() { return QStringLiteral("导出全部任务的资料"); }
QString exportNoTasksText() { return QStringLiteral("还没有任务，没有资料可导出。"); }

}  // namespace collector::texts
