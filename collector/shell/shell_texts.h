#pragma once
// The fixed texts of the desktop program: window titles, captions, column
// titles, messages and the status texts written by the UI thread.

#include <QString>
#include <QStringList>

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
QString taskLimitText(int limit);
QString searchLimitText(int limit);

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
QString exportAllDialogTitle();
QString exportNoTasksText();

}  // namespace collector::texts
