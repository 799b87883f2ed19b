#pragma once
// The fixed texts of the desktop program: window titles, captions, column
// titles, messages and the status texts written by the UI thread.

#include <QString>
#include <QStringList>
#include <cstddef>

namespace collector::texts {

QString mainWindowTitle();    // 霁隼用户采集器（阿里巴巴）V01 (the build's version, dots left out)
QString searchWindowTitle();  // 14 blanks, then 公司信息搜索
QString exportWindowTitle();  // EXECL导出。。。。
QString messageTitle();       // 信息：

QString startPageCaption();   // 起始页
QString taskGroupCaption();   // 采集任务
QString searchGroupCaption(); // 输入搜索关键字
QString submitCaption();      // 确定提交
QString cancelCaption();      // 取消

// Toolbar captions, in the order of the buttons from the left.
QString customerServiceCaption();  // 客服信息
QString exportCaption();           // 导出
QString helpCaption();             // 帮助
QString aboutCaption();            // 关于
QString exitCaption();             // 退出

// Status bar.
QString statusAtStart();          // 状态：程序准备好可以搜索
QString statusReadyToSearch();    // 状态：程序准备好，可以搜索

// The thirteen column titles of a task view (the last one empty) and the
// three of the task list.
QStringList taskViewColumnTitles();
QStringList taskListColumnTitles();

// Message boxes.
QString aboutText();              // 霁隼采集器（阿里巴巴）v01测试版\r\n软件官方网址：<address> (v01: the build's version)
QString makerSiteAddress();
QString helpText();               // 详细看软件起始页说明！
QString failedText();             // 失败
QString databaseUnusableText(const QString& reason);
QString emptyKeywordText();
QString keywordOutsideGb2312Text();
// A keyword that begins with "MSys" (the task state's names).
QString reservedKeywordText();
// Another process (host and process ID in `holder`) holds the task.
QString heldElsewhereText(const QString& keyword, const QString& holder);
QString taskLimitText(int limit);
QString searchLimitText(int limit);
QString duplicateTaskText(int taskNumber, const QString& keyword);

// Task management: the context menu of a task, its refusals, confirmations
// and the states the task list shows.
QString stopCommand();       // 停止采集
QString resumeCommand();     // 继续采集
QString recollectCommand();  // 重新采集
QString deleteCommand();     // 删除任务
QString refreshCommand();    // 刷新
QString addedColumnTitle();  // 新增
QString workersColumnTitle();  // 工作者
// One live worker of a task, for the 工作者 tooltip: its host and process,
// and whether it is this window or holds the task.
QString workerLine(const QString& host, long long pid, bool thisWindow, bool holder,
                   std::size_t claimed);
// The status bar while the store cannot be reached (`why` from the store).
QString storeUnreachableText(const QString& why);
QString stateRefreshFailed();  // 刷新失败
// Refresh refused: the task runs, or it is not complete.
QString refreshWhileRunningText(const QString& keyword);
QString refreshIncompleteText(const QString& keyword);
// The tooltip of a row the last refresh added: when it was first collected.
QString newRowTip(const QString& firstCollected);
QString stateColumnTitle();   // 状态
QString failedColumnTitle();  // 失败数量
QString stateCollecting();    // 采集中
QString stateComplete();      // 已完成
QString stateUnfinished();    // 未完成
QString stateStopping();      // 正在停止
QString stateStopped();       // 已停止
QString stateSearchFailed();  // 搜索失败
QString notRunningText(const QString& keyword);
QString alreadyCompleteText(const QString& keyword);
QString alreadyRunningText(const QString& keyword);
QString stopFirstText(const QString& keyword, const QString& command);
QString needsDatabaseText();
QString stateUnreadableText(const QString& keyword);
QString recollectQuestion(const QString& keyword, int rows);
QString deleteQuestion(const QString& keyword, int rows);
QString commandFailedText(const QString& command, const QString& keyword);
QString failedRowTip(const QString& reason);
QString unfinishedAtStartText(int count);

// Export.
QString exportDialogTitle();        // 导出资料
QString exportSucceededText();      // 导出成功!
QString exportFailedText(const QString& reason);
QString exportNeedsTaskPageText();
QString exportRunningText();
QString exportFilterWorkbook();  // *.xlsx
QString exportFilterCsv();       // CSV (*.csv)
// The success message when cells were changed on the way: 导出成功! and how
// many, why.
QString exportSucceededText(qulonglong changedCells, qulonglong replaced, qulonglong cut);
QString exportAllCaption();  // 导出全部…
// The note of the export window when a filter is on: 导出当前显示的 N 行.
QString exportShownRowsNote(qulonglong rows);

// The filter bar above a task view, its counts in the status bar, and the
// copy commands of a view's rows.
QString filterPlaceholder();
QString filterMobileOnlyCaption();  // 只看有手机
QString filterHideFailedCaption();  // 隐藏失败
QString rowCountText(qulonglong shown, qulonglong total, bool filtered);
QString copyCommand();        // 复制
QString copyMobileCommand();  // 复制手机号码

// Why a member or a search failed, in Chinese, from the engine's English
// reason ("member card: HTTP 503", "contact page: Timeout was reached").
QString failureReason(const QString& engineReason);

// Status texts for states the engine's texts do not cover: a run that was
// stopped or deleted, a run that ended with failed members, a search that
// failed, a task collecting after its search page loaded.
QString statusCollecting();      // 状态：加载完成，正在采集
QString statusSearchFailed();    // 状态：搜索失败
QString statusStopped();         // 状态：已停止采集
QString stoppedProgressText(qulonglong done, qulonglong total);
QString deletedTaskText(const QString& keyword);
QString finishedWithFailuresText(qulonglong total, qulonglong failed);
QString exportAllDialogTitle();
QString exportNoTasksText();

}  // namespace collector::texts
