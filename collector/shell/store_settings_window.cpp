/*
 * Provides a modal dialog for choosing the store: a local file, or a team server with host, port,
 * database, user, password, schema and one of three connection protections. The fields start from
 * the saved choice. When the environment names a store, they show that store instead and are
 * locked. Three routes fill the same fields: typing, an address pasted or entered in the address
 * box (fillFromUri), and a connection file (importConnectionFile). The last two also copy a CA
 * certificate into the date folder. request() gathers the fields; testConnection probes them, and
 * saveChoice hands them to the save callback, closing the dialog only when that returns true.
 */
#include "store_settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "message_box.h"
#include "off_thread.h"
#include "program_state.h"
#include "shell_texts.h"
#include "store/team_file.h"
#include "store_texts.h"
#include "window_geometry.h"

namespace collector {
namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string utf8Of(const QString& s) { return s.toUtf8().toStdString(); }

// The text of `label` in `colour`.
void setTextColour(QLabel* label, const QColor& colour) {
    // QLabel draws its text in the palette's WindowText colour, so the palette is changed rather
    // than a style sheet.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

QLineEdit* lineEdit(QWidget* parent, const char* name) {
    auto* box = new QLineEdit(parent);
    // Object names are given as UTF-8 literals.
    box->setObjectName(QString::fromUtf8(name));
    return box;
}

}  // namespace

StoreSettingsWindow::StoreSettingsWindow(ProgramState& state, Save save, QWidget* parent)
    : QDialog(parent), state_(state), onSave_(std::move(save)) {
    setObjectName(QStringLiteral("数据库设置窗口"));
    setWindowTitle(texts::storeSettingsTitle());
    // These flags give a title bar with just a close button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    environment_ = new QLabel(this);
    environment_->setObjectName(QStringLiteral("环境变量说明"));
    environment_->setWordWrap(true);
    environment_->setTextFormat(Qt::PlainText);
    setTextColour(environment_, QColor(128, 0, 0));

    local_ = new QRadioButton(texts::localFileChoice(), this);
    local_->setObjectName(QStringLiteral("本地文件"));
    localPath_ = new QLabel(texts::localFileNote(fromUtf8(state_.databaseFile())), this);
    localPath_->setObjectName(QStringLiteral("本地文件路径"));
    localPath_->setTextFormat(Qt::PlainText);
    localPath_->setWordWrap(true);
    localPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(localPath_, QColor(90, 90, 90));
    team_ = new QRadioButton(texts::teamStoreChoice(), this);
    team_->setObjectName(QStringLiteral("团队数据库"));
    // Beside 团队数据库, and next after it in the tab order.
    importFile_ = new QPushButton(texts::importConnectionFileCaption(), this);
    importFile_->setObjectName(QStringLiteral("导入连接文件"));
    // All buttons here have autoDefault off, so Enter never presses one of them. Enter in the
    // address box then only ends editing, and that fills the fields.
    importFile_->setAutoDefault(false);

    teamGroup_ = new QGroupBox(this);
    teamGroup_->setObjectName(QStringLiteral("团队数据库设置"));
    uri_ = lineEdit(teamGroup_, "地址");
    uri_->setPlaceholderText(texts::uriPlaceholder());
    host_ = lineEdit(teamGroup_, "主机");
    port_ = new QSpinBox(teamGroup_);
    port_->setObjectName(QStringLiteral("端口"));
    // Port numbers run from 1 to 65535. The separator is off so 5432 is not shown as 5,432.
    port_->setRange(1, 65535);
    port_->setGroupSeparatorShown(false);
    port_->setMaximumWidth(90);
    database_ = lineEdit(teamGroup_, "数据库");
    user_ = lineEdit(teamGroup_, "用户");
    password_ = lineEdit(teamGroup_, "密码");
    password_->setEchoMode(QLineEdit::Password);
    remember_ = new QCheckBox(texts::rememberPasswordCaption(), teamGroup_);
    remember_->setObjectName(QStringLiteral("记住密码"));
    schema_ = lineEdit(teamGroup_, "模式");

    // How the connection is protected.
    protection_ = new QButtonGroup(this);
    const auto protectionChoice = [this](const QString& caption) {
        auto* b = new QRadioButton(caption, teamGroup_);
        // Each protection button's object name is its caption.
        b->setObjectName(caption);
        protection_->addButton(b);
        return b;
    };
    verify_ = protectionChoice(texts::verifyServerChoice());
    encryptOnly_ = protectionChoice(texts::encryptOnlyChoice());
    plain_ = protectionChoice(texts::noEncryptionChoice());
    protectionNote_ = new QLabel(teamGroup_);
    protectionNote_->setObjectName(QStringLiteral("加密说明"));
    protectionNote_->setWordWrap(true);
    protectionNote_->setTextFormat(Qt::PlainText);
    protectionNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(password_, 1);
    passwordRow->addWidget(remember_);
    auto* form = new QFormLayout(teamGroup_);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(texts::uriCaption(), uri_);
    form->addRow(texts::hostCaption(), host_);
    form->addRow(texts::portCaption(), port_);
    form->addRow(texts::databaseCaption(), database_);
    form->addRow(texts::userCaption(), user_);
    form->addRow(texts::passwordCaption(), passwordRow);
    form->addRow(texts::schemaCaption(), schema_);
    auto* protectionRow = new QHBoxLayout;
    protectionRow->addWidget(verify_);
    protectionRow->addWidget(encryptOnly_);
    protectionRow->addWidget(plain_);
    protectionRow->addStretch(1);
    form->addRow(texts::encryptionCaption(), protectionRow);
    form->addRow(QString(), protectionNote_);

    result_ = new QLabel(this);
    result_->setObjectName(QStringLiteral("测试结果"));
    result_->setWordWrap(true);
    result_->setTextFormat(Qt::PlainText);
    result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Three lines are kept for result messages, so the dialog does not grow and shrink with the
    // message length.
    result_->setMinimumHeight(result_->fontMetrics().lineSpacing() * 3);
    result_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // libpq's own words about a failure, shown only when asked for.
    details_ = new QPushButton(texts::detailsCaption(), this);
    details_->setObjectName(QStringLiteral("详细信息"));
    details_->setAutoDefault(false);
    details_->setVisible(false);
    // Shows the result text again with the raw failure detail kept by showResult.
    connect(details_, &QPushButton::clicked, this, [this] { showInfo(result_->text(), detail_); });

    test_ = new QPushButton(texts::testConnectionCaption(), this);
    test_->setObjectName(QStringLiteral("测试连接"));
    test_->setAutoDefault(false);
    save_ = new QPushButton(texts::saveCaption(), this);
    save_->setObjectName(QStringLiteral("保存"));
    save_->setAutoDefault(false);
    cancel_ = new QPushButton(texts::cancelCaption(), this);
    cancel_->setObjectName(QStringLiteral("取消"));
    cancel_->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(test_);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    buttons->addWidget(cancel_);

    auto* teamIndent = new QHBoxLayout;
    teamIndent->addSpacing(20);
    teamIndent->addWidget(teamGroup_);
    auto* localIndent = new QHBoxLayout;
    localIndent->addSpacing(24);
    localIndent->addWidget(localPath_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(environment_);
    layout->addWidget(local_);
    layout->addLayout(localIndent);
    layout->addSpacing(6);
    // The connection file a team's admin hands out fills everything at once.
    auto* teamRow = new QHBoxLayout;
    teamRow->addWidget(team_);
    teamRow->addStretch(1);
    teamRow->addWidget(importFile_);
    layout->addLayout(teamRow);
    layout->addLayout(teamIndent);
    auto* resultRow = new QHBoxLayout;
    resultRow->addWidget(result_, 1);
    resultRow->addWidget(details_, 0, Qt::AlignTop);
    layout->addLayout(resultRow);
    layout->addLayout(buttons);
    // The dialog takes its layout's size and cannot be resized, so hiding the environment note
    // shrinks it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(500);
    for (QWidget* w : std::initializer_list<QWidget*>{teamGroup_, result_, environment_, localPath_})
        w->setMinimumWidth(440);

    // The saved choice; the password only as "kept" (never its text).
    const StoreChoice choice = readStoreChoice(state_.settingsFile());
    // Only whether a password is kept is noted. The field stays empty and gets a placeholder.
    passwordKept_ =
        choice.rememberPassword && state_.passwordKeeper().kept(choice.server).has_value();
    const auto show = [this](const TeamServer& s) {
        host_->setText(fromUtf8(s.host));
        port_->setValue(s.port);
        database_->setText(fromUtf8(s.database));
        user_->setText(fromUtf8(s.user));
        schema_->setText(fromUtf8(s.schema));
        caFile_ = s.caFile;
        // A protection chosen before stays; an older settings file had none.
        sslModePicked_ = !s.sslmode.empty();
        // With no saved mode, the mode automaticSslMode derives from the server is shown.
        showSslMode(s.sslmode.empty() ? automaticSslMode(s) : s.sslmode);
    };
    show(choice.server);
    (choice.kind == StoreChoice::Kind::Team ? team_ : local_)->setChecked(true);
    remember_->setChecked(choice.rememberPassword);
    if (passwordKept_) password_->setPlaceholderText(texts::savedPasswordPlaceholder());

    // COLLECTOR_STORE names the store: shown, not changeable here.
    environment_->hide();
    // Environment store: its fields are shown, and every input and choice is made read-only or
    // disabled.
    if (const auto env = environmentStoreTarget()) {
        fromEnvironment_ = true;
        environment_->setText(texts::environmentStoreNote(fromUtf8(env->shown)));
        environment_->show();
        TeamServer s;
        s.schema = env->schema;
        std::optional<std::string> ignored;
        std::string why, address;
        // For a server, the address is taken from the variable's location, and the fields are
        // filled from it. If that fails, address stays empty.
        if (env->server && serverAddressOf(env->location, address, why))
            readServerLocation(address, s, ignored, why);
        else if (!env->server)
            localPath_->setText(texts::localFileNote(fromUtf8(env->location)));
        // The protection the variable's address asks for, as far as the
        // three choices say it.
        const std::string given = locationProtection(address);
        // locationProtection gives the mode, optionally followed by '\n' and a CA path.
        // "verify-ca\n/x/ca.pem" gives mode verify-full and caFile /x/ca.pem. allow and prefer are
        // shown as no encryption.
        s.sslmode = given.substr(0, given.find('\n'));
        if (s.sslmode == "verify-ca") s.sslmode = "verify-full";
        if (s.sslmode == "allow" || s.sslmode == "prefer") s.sslmode = "disable";
        s.caFile = given.find('\n') == std::string::npos ? std::string()
                                                         : given.substr(given.find('\n') + 1);
        show(s);
        // The saved password's placeholder is removed, since the environment's store does not use
        // it.
        password_->clear();
        password_->setPlaceholderText(QString());
        (env->server ? team_ : local_)->setChecked(true);
        for (QLineEdit* box : {uri_, host_, database_, user_, password_, schema_}) box->setReadOnly(true);
        port_->setReadOnly(true);
        for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
                 local_, team_, remember_, importFile_, verify_, encryptOnly_, plain_})
            b->setEnabled(false);
    }
    // Without team-store support in the build, the team choice is disabled and the reason is shown
    // in the result line.
    if (!teamStoreBuilt()) {
        team_->setEnabled(false);
        showResult(texts::noTeamStoreInBuildText(), false);
    }

    connect(local_, &QRadioButton::toggled, this, &StoreSettingsWindow::updateEnabled);
    connect(team_, &QRadioButton::toggled, this, &StoreSettingsWindow::updateEnabled);
    // A paste (more than one character at once) fills the fields at once;
    // typed text when the box is left or Enter is pressed.
    connect(uri_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // textEdited reports only the user's edits. Growing by more than one character at once
        // counts as a paste. Going from 0 to 40 characters is a paste. Going from 4 to 5 is
        // typing, since 5 > 5 is false. Deleting never counts as a paste.
        const bool pasted = text.size() > uriLength_ + 1;
        uriLength_ = text.size();
        if (pasted) fillFromUri(text);
    });
    // editingFinished fires on Enter or when the box loses focus, so typed addresses are read
    // then.
    connect(uri_, &QLineEdit::editingFinished, this, [this] { fillFromUri(uri_->text()); });
    connect(importFile_, &QPushButton::clicked, this, &StoreSettingsWindow::chooseConnectionFile);
    // Until the user chooses, the protection follows the host: a server on
    // another computer is never reached in clear without being asked.
    connect(host_, &QLineEdit::textChanged, this, [this] {
        // The automatic protection follows each host change until a protection button, an address
        // or a connection file sets one.
        if (!sslModePicked_ && !fromEnvironment_)
            showSslMode(automaticSslMode(request().choice.server));
        updateProtectionNote();
    });
    connect(protection_, &QButtonGroup::buttonClicked, this, [this] {
        sslModePicked_ = true;
        updateProtectionNote();
    });
    connect(test_, &QPushButton::clicked, this, &StoreSettingsWindow::testConnection);
    connect(save_, &QPushButton::clicked, this, &StoreSettingsWindow::saveChoice);
    connect(cancel_, &QPushButton::clicked, this, &StoreSettingsWindow::reject);
    updateEnabled();
    adjustSize();
    centreOnScreen(this);
}

void StoreSettingsWindow::updateEnabled() {
    // The team fields, Test and the CA rules apply only when the team choice is checked and the
    // build has a team store.
    const bool team = team_->isChecked() && teamStoreBuilt();
    teamGroup_->setEnabled(team);
    localPath_->setEnabled(local_->isChecked());
    test_->setEnabled(team);
    save_->setEnabled(!fromEnvironment_);
    // Importing a connection file chooses the team's server too.
    importFile_->setEnabled(teamStoreBuilt() && !fromEnvironment_);
}

std::string StoreSettingsWindow::dateFolder() const {
    // The date folder is the folder of the settings file.
    return utf8Of(QFileInfo(fromUtf8(state_.settingsFile())).absolutePath());
}

std::string StoreSettingsWindow::chosenSslMode() const {
    // With neither verify nor no-encryption checked, the mode is require.
    if (verify_->isChecked()) return "verify-full";
    if (plain_->isChecked()) return "disable";
    return "require";
}

// verify-full and verify-ca select verify, disable selects no encryption, and any other mode
// selects encrypt only.
void StoreSettingsWindow::showSslMode(const std::string& mode) {
    (mode == "verify-full" || mode == "verify-ca" ? verify_
     : mode == "disable"                          ? plain_
                                                  : encryptOnly_)
        ->setChecked(true);
    updateProtectionNote();
}

void StoreSettingsWindow::updateProtectionNote() {
    // The warning is for no encryption to a host that is not this machine. Otherwise the note
    // names the CA file or says there is none.
    const bool plainToNetwork =
        plain_->isChecked() && !isThisMachine(utf8Of(host_->text().trimmed()));
    if (plainToNetwork) {
        setTextColour(protectionNote_, QColor(170, 0, 0));
        protectionNote_->setText(texts::plainToNetworkNote());
    } else {
        setTextColour(protectionNote_, QColor(90, 90, 90));
        // A file in the date folder is named as the user finds it there.
        const QFileInfo file(fromUtf8(caFile_));
        // With settings in /a/data, a CA at /a/data/ca.pem is shown as data/ca.pem; elsewhere its
        // full path is shown. Separators are native.
        const QString ca = QDir::toNativeSeparators(
            file.absolutePath() == QFileInfo(fromUtf8(state_.settingsFile())).absolutePath()
                ? file.dir().dirName() + QStringLiteral("/") + file.fileName()
                : file.absoluteFilePath());
        protectionNote_->setText(caFile_.empty() ? texts::noCaCertificateNote()
                                                 : texts::caCertificateNote(ca));
    }
}

bool StoreSettingsWindow::caKnownWhereNeeded() {
    // Passes unless the team choice is checked, the store is not from the environment, verify is
    // chosen, and no CA file is set.
    if (!team_->isChecked() || fromEnvironment_ || !verify_->isChecked() || !caFile_.empty())
        return true;
    showResult(texts::verifyNeedsCaText(), false);
    return false;
}

void StoreSettingsWindow::showResult(const QString& text, bool good, const std::string& detail) {
    setTextColour(result_, good ? QColor(0, 110, 40) : QColor(170, 0, 0));
    result_->setText(text);
    // The details button is visible only while a detail is kept.
    detail_ = QString::fromUtf8(detail.data(), static_cast<qsizetype>(detail.size()));
    details_->setVisible(!detail_.isEmpty());
}

bool StoreSettingsWindow::databaseNamed() {
    // Passes unless the team choice is checked, the store is not from the environment, and the
    // database name is blank. On failure, focus moves to the database box.
    if (!team_->isChecked() || fromEnvironment_ || !database_->text().trimmed().isEmpty())
        return true;
    showResult(texts::databaseNameMissingText(), false);
    database_->setFocus();
    return false;
}

StoreSettingsRequest StoreSettingsWindow::request() const {
    StoreSettingsRequest r;
    r.choice.kind = team_->isChecked() ? StoreChoice::Kind::Team : StoreChoice::Kind::LocalFile;
    r.choice.server.host = utf8Of(host_->text().trimmed());
    r.choice.server.port = port_->value();
    r.choice.server.database = utf8Of(database_->text().trimmed());
    r.choice.server.user = utf8Of(user_->text().trimmed());
    const QString schema = schema_->text().trimmed();
    // An empty schema becomes "collector".
    r.choice.server.schema = schema.isEmpty() ? std::string("collector") : utf8Of(schema);
    r.choice.server.sslmode = chosenSslMode();
    r.choice.server.caFile = caFile_;
    r.choice.rememberPassword = remember_->isChecked();
    // The password is not trimmed; its spaces count.
    r.typedPassword = utf8Of(password_->text());
    return r;
}

std::string StoreSettingsWindow::locationToTest() const {
    if (fromEnvironment_) {
        const auto env = environmentStoreTarget();
        std::string address, why;
        // A connection file that cannot be read: tried as it is, which says why.
        return !env ? std::string()
               : serverAddressOf(env->location, address, why) ? address
                                                                : env->location;
    }
    const StoreSettingsRequest r = request();
    // The kept password is used only when nothing is typed, one is kept, and remembering is still
    // ticked.
    const bool useKept = r.typedPassword.empty() && passwordKept_ && r.choice.rememberPassword;
    return useKept ? state_.passwordKeeper().location(r.choice.server)
                   : serverLocation(r.choice.server, {}, r.typedPassword);
}

void StoreSettingsWindow::testConnection() {
    // Text still in the address box is applied first. If it cannot be read, the test stops with
    // that message.
    if (!uri_->text().isEmpty() && !fillFromUri(uri_->text())) return;
    if (!databaseNamed() || !caKnownWhereNeeded()) return;
    const std::string location = locationToTest();
    showResult(texts::testingConnectionText(), true);
    // Test and Save stay disabled during the probe. updateEnabled restores them afterwards.
    test_->setEnabled(false);
    save_->setEnabled(false);
    const pg::ServerProbe probe = runOffUiThread([location] { return checkServer(location); });
    const QString where = host_->text().trimmed() + QStringLiteral(":") + QString::number(port_->value());
    showResult(texts::probeText(probe, where, database_->text().trimmed(), user_->text().trimmed()),
               probe.result == pg::ProbeResult::Reached, probe.detail);
    updateEnabled();
}

void StoreSettingsWindow::saveChoice() {
    if (fromEnvironment_) return;
    // The address box is read only for the team choice. A local choice saves without it.
    if (team_->isChecked() && !uri_->text().isEmpty() && !fillFromUri(uri_->text())) return;
    if (!databaseNamed() || !caKnownWhereNeeded()) return;
    save_->setEnabled(false);
    // With no callback set, the save counts as failed and the dialog stays open.
    const bool done = onSave_ && onSave_(request());
    updateEnabled();
    if (done) accept();
}

bool StoreSettingsWindow::fillFromUri(const QString& uri) {
    // An empty address, or the environment's store, counts as success with nothing changed.
    if (uri.trimmed().isEmpty() || fromEnvironment_) return true;
    // A connection file's path, pasted: read as 导入连接文件… reads it.
    if (isTeamFilePath(utf8Of(uri.trimmed()))) {
        const QString path = uri.trimmed();
        uri_->clear();
        uriLength_ = 0;
        return importConnectionFile(path);
    }
    StoreSettingsRequest r = request();
    std::optional<std::string> password;
    std::string why;
    // Parsing starts from the current fields, so it begins with what the user has entered.
    if (!readServerLocation(utf8Of(uri.trimmed()), r.choice.server, password, why)) {
        showResult(texts::uriUnreadableText(), false, why);
        return false;
    }
    // A CA certificate the address names is kept in the date folder as one
    // from a connection file is.
    std::string caFile = caFile_;
    // Only a CA path that differs from the current one is copied. It must hold a PEM certificate
    // marker, or nothing changes.
    if (!r.choice.server.caFile.empty() && r.choice.server.caFile != caFile_) {
        const std::string pem = fileBytes(r.choice.server.caFile);
        if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            showResult(texts::caNotKeptText(texts::caUnreadableReason(
                           QDir::toNativeSeparators(fromUtf8(r.choice.server.caFile)))),
                       false);
            return false;
        }
        if (!keepCaCertificateIn(dateFolder(), pem, caFile, why)) {
            showResult(texts::caNotKeptText(fromUtf8(why)), false);
            return false;
        }
    }
    host_->setText(fromUtf8(r.choice.server.host));
    port_->setValue(r.choice.server.port);
    database_->setText(fromUtf8(r.choice.server.database));
    user_->setText(fromUtf8(r.choice.server.user));
    // The password box is changed only when the address carries a password.
    if (password) password_->setText(fromUtf8(*password));
    caFile_ = caFile;
    std::string mode = r.choice.server.sslmode;
    // A mode in the address is applied only when it differs from the current choice. allow and
    // prefer become no encryption, and the mode then counts as picked.
    if (!mode.empty() && mode != chosenSslMode()) {
        if (mode == "allow" || mode == "prefer") mode = "disable";
        showSslMode(mode);
        sslModePicked_ = true;
    }
    updateProtectionNote();
    // The address may hold the password: it does not stay on screen.
    uri_->clear();
    uriLength_ = 0;
    team_->setChecked(true);
    showResult(texts::uriFilledText(), true);
    return true;
}

void StoreSettingsWindow::chooseConnectionFile() {
    if (fromEnvironment_) return;
    QFileDialog dialog(this, texts::connectionFileDialogTitle());
    dialog.setObjectName(QStringLiteral("连接文件对话框"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(texts::connectionFileFilter().split(QStringLiteral(";;")));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    importConnectionFile(dialog.selectedFiles().constFirst());
}

bool StoreSettingsWindow::importConnectionFile(const QString& path) {
    if (fromEnvironment_) return false;
    TeamConnection c;
    std::string why;
    if (!readTeamFile(utf8Of(path), c, why)) {
        showResult(texts::connectionFileUnreadableText(QDir::toNativeSeparators(path)), false, why);
        return false;
    }
    // Without a port in the file, 5432 is used. "abc" or "70000" is rejected before any field
    // changes.
    int port = 5432;
    if (!c.port.empty()) {
        bool ok = false;
        port = QString::fromStdString(c.port).toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            showResult(texts::connectionFileUnreadableText(QDir::toNativeSeparators(path)), false,
                       "the port \"" + c.port + "\" is no port number");
            return false;
        }
    }
    // The CA certificate goes into the date folder beside the database file
    // (libpq reads it from a file); the connection names it.
    std::string caFile;
    // A CA is kept only when the file carries one. Otherwise caFile stays empty and replaces the
    // previous CA at 1158.
    if (!c.caPem.empty() && !keepCaCertificateIn(dateFolder(), c.caPem, caFile, why)) {
        showResult(texts::caNotKeptText(fromUtf8(why)), false);
        return false;
    }
    uri_->clear();
    uriLength_ = 0;
    team_->setChecked(true);
    host_->setText(fromUtf8(c.host));
    port_->setValue(port);
    database_->setText(fromUtf8(c.dbname));
    user_->setText(fromUtf8(c.user));
    password_->setText(fromUtf8(c.password));
    // The cursor goes to the start of the password box.
    password_->setCursorPosition(0);
    schema_->setText(fromUtf8(c.schema.empty() ? std::string("collector") : c.schema));
    caFile_ = caFile;
    // The file's protection; a file that names none gets what the host needs.
    std::string mode = c.sslmode;
    if (mode == "allow" || mode == "prefer") mode = "disable";
    // request() reads the host just set above, so the automatic mode fits the file's host.
    showSslMode(mode.empty() ? automaticSslMode(request().choice.server) : mode);
    // The file's mode, or the automatic one, counts as picked and no longer follows host edits.
    sslModePicked_ = true;
    // Its password is kept as 记住密码 keeps one, once 保存 opens the store.
    remember_->setChecked(true);
    showResult(texts::connectionFileFilledText(!caFile.empty()), true);
    return true;
}

}  // namespace collector
