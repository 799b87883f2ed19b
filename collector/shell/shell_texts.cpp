#include "shell_texts.h"

#include "common/settings.h"
#include "common/version.h"

namespace collector::texts {

namespace {

// The build's version as the texts name it: without its dots, "v01" for
// v0.1 (the title writes the leading v as V).
QString versionText(bool capital) {
    QString v = QString::fromStdString(compactVersion(settings().ownVersion));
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

QStringList taskListColumnTitles() {
    return {QStringLiteral("任务名称"), QStringLiteral("任务总量"), QStringLiteral("完成数量")};
}

QString makerSiteAddress() { return QStringLiteral("https://www.example.com/collector/"); }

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

QString taskLimitText(int limit) {
    return QStringLiteral("任务数已达上限（%1个），不能再添加任务。请重新启动程序后再搜索。")
        .arg(limit);
}

QString searchLimitText(int limit) {
    return QStringLiteral("新搜索已达上限（%1个），不能再开始新的采集。请重新启动程序后再搜索。")
        .arg(limit);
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
    if (changedCells == 0) return exportSucceededText();
    QStringList why;
    if (replaced) why << QStringLiteral("%1 个含有无法识别的字节（已换成 \uFFFD）").arg(replaced);
    if (cut) why << QStringLiteral("%1 个超过 32767 个字符（已截断）").arg(cut);
    return exportSucceededText() +
           QStringLiteral("\r\n有 %1 个单元格的内容与原资料不同：").arg(changedCells) +
           why.join(QStringLiteral("，")) + QStringLiteral("。");
}

QString exportAllCaption() { return QStringLiteral("导出全部…"); }
QString exportAllDialogTitle() { return QStringLiteral("导出全部任务的资料"); }
QString exportNoTasksText() { return QStringLiteral("还没有任务，没有资料可导出。"); }

}  // namespace collector::texts
