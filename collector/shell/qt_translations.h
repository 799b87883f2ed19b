#pragma once
// Qt's own texts in Chinese: the buttons of message boxes (确定, 是, 否), the
// file dialog (查看, 文件名, 保存, 取消) and the other standard controls
// speak the language of the rest of the window.

class QCoreApplication;

namespace collector {

// Loads qtbase_zh_CN.qm from the program's resources (compiled in when the
// build found it), else from the folder "translations" beside the program or
// Qt's own translations folder, and installs it on `app`. False when none
// has it (Qt's English stays).
bool installQtTranslations(QCoreApplication& app);

}  // namespace collector
