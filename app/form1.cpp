#include "app/form1.h"

#include "app/appinfo.h"
#include "app/folderlists.h"
#include "app/module.h"
#include "app/progresspicture.h"
#include "text/textutil.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStorageInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <iterator>

namespace {

// Shows the hourglass for as long as it lives, whichever way the scope is left.
class WaitCursor {
public:
    explicit WaitCursor(Qt::CursorShape shape = Qt::WaitCursor) { QApplication::setOverrideCursor(shape); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

// Marks a send as running and keeps "Senden" disabled until it ends.
class SendingScope {
public:
    SendingScope(bool &flag, QPushButton *button) : m_flag(flag), m_button(button)
    {
        m_flag = true;
        m_button->setEnabled(false);
    }
    ~SendingScope()
    {
        m_flag = false;
        m_button->setEnabled(true);
    }
    SendingScope(const SendingScope &) = delete;
    SendingScope &operator=(const SendingScope &) = delete;

private:
    bool &m_flag;
    QPushButton *m_button;
};

// The usual port of each encryption choice, by its index in ComboTls.
constexpr int kModePorts[] = {25, 587, 465};

// ComboAuth's choices and the AuthMechanism each sets. OAuth leaves the mechanism to the
// component, which takes OAUTHBEARER where offered and XOAUTH2 otherwise: Gmail offers both,
// Microsoft 365 only XOAUTH2, and the user should not have to know which.
struct AuthChoiceEntry {
    const char *caption;
    const char *mechanism;
};
constexpr AuthChoiceEntry kAuthChoices[] = {
    {"Automatisch", ""}, {"LOGIN", "LOGIN"}, {"PLAIN", "PLAIN"}, {"OAuth 2 (Token)", ""}};
constexpr int kAuthOAuth = 3;

// The component judges the port; text that is no number at all reaches it as 0 so that it
// files its own message instead of keeping the previous port.
int portFromText(const QString &text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok ? port : 0;
}

QGroupBox *newFrame(QWidget *parent, const char *name, const QString &caption)
{
    auto *frame = new QGroupBox(caption, parent);
    frame->setObjectName(QLatin1String(name));
    return frame;
}

} // namespace

Form1::Form1(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(larkpost::app::Title());
    setWindowIcon(QIcon::fromTheme(QStringLiteral("larkpost")));
    WinSck.setObjectName(QStringLiteral("WinSck"));
    WinSck.setParent(this);   // a member: it leaves the child list before the window goes
    BuildControls();
    Form_Load();
}

Form1::~Form1()
{
    Form_Unload();
}

// ---- controls ----

QLineEdit *Form1::NewTextBox(const char *name)
{
    auto *box = new QLineEdit(this);
    box->setObjectName(QLatin1String(name));
    return box;
}

QLabel *Form1::NewLabel(const char *name, const QString &caption)
{
    auto *label = new QLabel(caption, this);
    label->setObjectName(QLatin1String(name));
    return label;
}

void Form1::BuildControls()
{
    auto *central = new QWidget(this);
    auto *grid = new QGridLayout(central);
    grid->addWidget(BuildSettingsFrame(), 0, 0);
    grid->addWidget(BuildStatusFrame(), 0, 1);
    grid->addWidget(BuildMessageFrame(), 1, 0, 2, 1);
    grid->addWidget(BuildActionsFrame(), 1, 1);

    Command1 = new QPushButton(QStringLiteral("Senden"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setDefault(true);
    Command2 = new QPushButton(QStringLiteral("Reset"), this);
    Command2->setObjectName(QStringLiteral("Command2"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Command1);
    buttons->addWidget(Command2);
    grid->addLayout(buttons, 2, 1);

    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->setRowStretch(1, 1);
    setCentralWidget(central);

    connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
    connect(Command4, &QPushButton::clicked, this, &Form1::Command4_Click);
    connect(Check1, &QCheckBox::toggled, this, &Form1::Check1_Click);
    connect(Check2, &QCheckBox::toggled, this, &Form1::Check2_Click);
    for (QRadioButton *option : {Option1_0, Option1_1})
        connect(option, &QRadioButton::toggled, this, [this](bool on) {
            if (on)
                Option1_Click();
        });
    // Only the user's choice moves the port; ShowSettings sets both from the component.
    connect(ComboTls, &QComboBox::activated, this, &Form1::ComboTls_Click);
    connect(ComboAuth, &QComboBox::currentIndexChanged, this, &Form1::ComboAuth_Click);
    connect(Drive1, &QComboBox::currentIndexChanged, this, &Form1::Drive1_Change);
    connect(Dir1, &DirListBox::Change, this, &Form1::Dir1_Change);
    connect(Dir1, &DirListBox::Unreadable, this, &Form1::ReportUnreadable);

    // Settings, then the message, then the files, then the buttons.
    const QList<QWidget *> order{Text1, TextPort, ComboTls, Text2, Text3, Check1, ComboAuth, Text4, Text5, TextToken, Option1_0,
                                 Option1_1, Check2, Text6, Text7, Text8, Text9, Text10, Text11, List1, Drive1,
                                 Dir1, File1, Command4, Command1, Command2, List2};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));

    resize(920, 680);
}

QWidget *Form1::BuildSettingsFrame()
{
    QGroupBox *frame = newFrame(this, "Frame1", QStringLiteral("Einstellungen"));
    auto *grid = new QGridLayout(frame);

    Text1 = NewTextBox("Text1");
    Text2 = NewTextBox("Text2");
    Text3 = NewTextBox("Text3");
    Text4 = NewTextBox("Text4");
    Text5 = NewTextBox("Text5");
    Text5->setEchoMode(QLineEdit::Password);
    TextPort = NewTextBox("TextPort");
    TextPort->setToolTip(QStringLiteral("SMTP server port"));
    // Room for five digits, not the whole row.
    TextPort->setMaximumWidth(TextPort->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 16);
    ComboTls = new QComboBox(this);
    ComboTls->setObjectName(QStringLiteral("ComboTls"));
    ComboTls->setToolTip(QStringLiteral("Transport encryption: none, STARTTLS or TLS from the first byte"));
    ComboTls->addItems({QStringLiteral("Keine"), QStringLiteral("STARTTLS"), QStringLiteral("SSL/TLS")});
    Label4 = NewLabel("Label4", QStringLiteral("SMTP-Server"));
    Label5 = NewLabel("Label5", QStringLiteral("Ihre E-Mail-Adresse"));
    Label6 = NewLabel("Label6", QStringLiteral("Ihr Name"));
    Label1 = NewLabel("Label1", QStringLiteral("Username"));
    Label2 = NewLabel("Label2", QStringLiteral("Password"));
    Label7 = NewLabel("Label7", QStringLiteral("Kodierung"));
    LabelPort = NewLabel("LabelPort", QStringLiteral("Port"));
    LabelTls = NewLabel("LabelTls", QStringLiteral("Verschlüsselung"));
    ComboAuth = new QComboBox(this);
    ComboAuth->setObjectName(QStringLiteral("ComboAuth"));
    ComboAuth->setToolTip(QStringLiteral("Login method: chosen from what the server offers, LOGIN, PLAIN, "
                                         "or an OAuth 2 access token instead of the password"));
    for (const AuthChoiceEntry &choice : kAuthChoices)
        ComboAuth->addItem(QString::fromUtf8(choice.caption));
    TextToken = NewTextBox("TextToken");
    TextToken->setEchoMode(QLineEdit::Password);
    TextToken->setToolTip(QStringLiteral("OAuth 2 access token from your provider (never stored)"));
    LabelToken = NewLabel("LabelToken", QStringLiteral("Zugriffstoken"));

    Check1 = new QCheckBox(QStringLiteral("Am Server anmelden"), this);
    Check1->setObjectName(QStringLiteral("Check1"));
    Check1->setToolTip(QStringLiteral("Use Login Authorization When Connecting to a Host"));
    Check2 = new QCheckBox(QStringLiteral("HTML"), this);
    Check2->setObjectName(QStringLiteral("Check2"));
    Check2->setToolTip(QStringLiteral("Mail Body is HTML / Plain Text"));

    Option1_0 = new QRadioButton(QStringLiteral("MIME"), this);
    Option1_0->setObjectName(QStringLiteral("Option1_0"));
    Option1_0->setToolTip(QStringLiteral("Use MIME encoding for Mail & Attachments."));
    Option1_0->setChecked(true);
    Option1_1 = new QRadioButton(QStringLiteral("UUEncode"), this);
    Option1_1->setObjectName(QStringLiteral("Option1_1"));
    Option1_1->setToolTip(QStringLiteral("Use UU Encoding for Attachments."));
    auto *group = new QButtonGroup(frame);
    group->addButton(Option1_0, 0);
    group->addButton(Option1_1, 1);

    Label4->setBuddy(Text1);
    LabelPort->setBuddy(TextPort);
    LabelTls->setBuddy(ComboTls);
    Label5->setBuddy(Text2);
    Label6->setBuddy(Text3);
    Label1->setBuddy(Text4);
    Label2->setBuddy(Text5);
    LabelToken->setBuddy(TextToken);

    grid->addWidget(Label4, 0, 0);
    grid->addWidget(Text1, 0, 1, 1, 2);
    // Port and encryption share the row under the server they belong to.
    auto *transport = new QHBoxLayout;
    transport->addWidget(TextPort);
    transport->addSpacing(12);
    transport->addWidget(LabelTls);
    transport->addWidget(ComboTls);
    transport->addStretch(1);
    grid->addWidget(LabelPort, 1, 0);
    grid->addLayout(transport, 1, 1, 1, 2);
    grid->addWidget(Label5, 2, 0);
    grid->addWidget(Text2, 2, 1, 1, 2);
    grid->addWidget(Label6, 3, 0);
    grid->addWidget(Text3, 3, 1, 1, 2);
    auto *login = new QHBoxLayout;
    login->addWidget(Check1);
    login->addSpacing(12);
    login->addWidget(ComboAuth);
    login->addStretch(1);
    grid->addLayout(login, 4, 0, 1, 3);
    grid->addWidget(Label1, 5, 0);
    grid->addWidget(Text4, 5, 1, 1, 2);
    // The token shares the password's row: one of the two shows.
    grid->addWidget(Label2, 6, 0);
    grid->addWidget(Text5, 6, 1, 1, 2);
    grid->addWidget(LabelToken, 6, 0);
    grid->addWidget(TextToken, 6, 1, 1, 2);
    grid->addWidget(Label7, 7, 0);
    grid->addWidget(Option1_0, 7, 1);
    grid->addWidget(Option1_1, 7, 2);
    grid->addWidget(Check2, 8, 0, 1, 3);
    grid->setColumnStretch(2, 1);

    // The login fields appear with "Am Server anmelden".
    for (QWidget *w : std::initializer_list<QWidget *>{ComboAuth, Label1, Label2, Text4, Text5, LabelToken, TextToken})
        w->setVisible(false);
    return frame;
}

QWidget *Form1::BuildStatusFrame()
{
    QGroupBox *frame = newFrame(this, "Frame5", QStringLiteral("Status"));
    auto *layout = new QVBoxLayout(frame);
    List2 = new QListWidget(this);
    List2->setObjectName(QStringLiteral("List2"));
    List2->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(List2, 1);

    Label3 = NewLabel("Label3", QStringLiteral("Fortschritt"));
    Picture1 = new ProgressPicture(this);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    auto *bar = new QHBoxLayout;
    bar->addWidget(Label3);
    bar->addWidget(Picture1, 1);
    layout->addLayout(bar);
    return frame;
}

QWidget *Form1::BuildMessageFrame()
{
    QGroupBox *frame = newFrame(this, "Frame3", QStringLiteral("E-Mail schreiben"));
    auto *grid = new QGridLayout(frame);

    Text6 = NewTextBox("Text6");
    Text7 = NewTextBox("Text7");
    Text8 = NewTextBox("Text8");
    Text9 = NewTextBox("Text9");
    Text10 = NewTextBox("Text10");
    Text11 = new QPlainTextEdit(this);
    Text11->setObjectName(QStringLiteral("Text11"));
    Text11->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text11->setTabChangesFocus(true);
    List1 = new QListWidget(this);
    List1->setObjectName(QStringLiteral("List1"));
    List1->setMaximumHeight(List1->fontMetrics().height() * 5);

    Label9 = NewLabel("Label9", QStringLiteral("An: Name"));
    Label10 = NewLabel("Label10", QStringLiteral("An E-Mail"));
    Label11 = NewLabel("Label11", QStringLiteral("Cc: Name"));
    Label12 = NewLabel("Label12", QStringLiteral("Cc: E-Mail"));
    Label13 = NewLabel("Label13", QStringLiteral("Betreff"));
    Label14 = NewLabel("Label14", QStringLiteral("Nachricht"));
    Label15 = NewLabel("Label15", QStringLiteral("Dateien im Anhang"));
    Label9->setBuddy(Text6);
    Label10->setBuddy(Text7);
    Label11->setBuddy(Text8);
    Label12->setBuddy(Text9);
    Label13->setBuddy(Text10);
    Label14->setBuddy(Text11);
    Label15->setBuddy(List1);

    grid->addWidget(Label9, 0, 0);
    grid->addWidget(Text6, 0, 1);
    grid->addWidget(Label10, 0, 2);
    grid->addWidget(Text7, 0, 3);
    grid->addWidget(Label11, 1, 0);
    grid->addWidget(Text8, 1, 1);
    grid->addWidget(Label12, 1, 2);
    grid->addWidget(Text9, 1, 3);
    grid->addWidget(Label13, 2, 0);
    grid->addWidget(Text10, 2, 1, 1, 3);
    grid->addWidget(Label14, 3, 0, Qt::AlignTop);
    grid->addWidget(Text11, 3, 1, 1, 3);
    grid->addWidget(Label15, 4, 0, Qt::AlignTop);
    grid->addWidget(List1, 4, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setRowStretch(3, 1);
    return frame;
}

QWidget *Form1::BuildActionsFrame()
{
    QGroupBox *frame = newFrame(this, "Frame2", QStringLiteral("Aktionen"));
    auto *layout = new QVBoxLayout(frame);
    Drive1 = new QComboBox(this);
    Drive1->setObjectName(QStringLiteral("Drive1"));
    Dir1 = new DirListBox(this);
    Dir1->setObjectName(QStringLiteral("Dir1"));
    File1 = new FileListBox(this);
    File1->setObjectName(QStringLiteral("File1"));
    Command4 = new QPushButton(QStringLiteral("Datei anhängen"), this);
    Command4->setObjectName(QStringLiteral("Command4"));

    auto *lists = new QHBoxLayout;
    lists->addWidget(Dir1, 1);
    lists->addWidget(File1, 1);
    layout->addWidget(Drive1);
    layout->addLayout(lists, 1);
    layout->addWidget(Command4, 0, Qt::AlignRight);
    return frame;
}

// ---- drives, folders, files ----

void Form1::FillDrives()
{
    QStringList roots;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes())
        if (volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir()
            && !roots.contains(volume.rootPath()))
            roots.append(volume.rootPath());
    roots.sort();
    const QSignalBlocker quiet(Drive1);
    Drive1->clear();
    for (const QString &root : std::as_const(roots))
        Drive1->addItem(root, root);
}

// Shows the volume holding path in Drive1 without moving Dir1.
void Form1::SelectDriveOf(const QString &path)
{
    const int index = Drive1->findData(QStorageInfo(path).rootPath());
    if (index >= 0) {
        const QSignalBlocker quiet(Drive1);
        Drive1->setCurrentIndex(index);
    }
}

void Form1::Drive1_Change()
{
    const QString drive = Drive1->currentData().toString();
    if (drive.isEmpty())
        return;
    if (!Dir1->setPath(drive)) {
        // Back to the drive the folder list still shows.
        SelectDriveOf(Dir1->path());
        ReportUnreadable(drive);
    }
}

void Form1::Dir1_Change()
{
    File1->setPath(Dir1->path());
}

void Form1::ReportUnreadable(const QString &path)
{
    ShowMessage(QStringLiteral("Auf \"") + path + QStringLiteral("\" kann nicht zugegriffen werden."));
}

// ---- load and unload ----

void Form1::Form_Load()
{
    Postrider = std::make_unique<clsPostrider>(&WinSck);
    connect(Postrider.get(), &clsPostrider::Status, this, &Form1::Postrider_Status, Qt::DirectConnection);
    connect(Postrider.get(), &clsPostrider::Progress, this, &Form1::Postrider_Progress, Qt::DirectConnection);
    connect(Postrider.get(), &clsPostrider::SendFailed, this, &Form1::Postrider_SendFailed, Qt::DirectConnection);
    connect(Postrider.get(), &clsPostrider::SendSuccesful, this, &Form1::Postrider_SendSuccesful,
            Qt::DirectConnection);
    DrawProgress(0, 0, 100);
    ShowSettings();
    Module::HookSystemMenu(this);

    FillDrives();
    const QString start = QDir::currentPath();
    SelectDriveOf(start);
    if (!Dir1->setPath(start))
        Dir1->setPath(QDir::homePath());
}

void Form1::Form_Unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    if (Postrider) {
        Postrider->Shutdown();
        Postrider.reset();
    }
    Module::UnhookSystemMenu(this);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The component is still inside Send: releasing it now would pull it from under its own
    // feet. Close once the send has ended instead.
    if (m_sending) {
        m_closeWanted = true;
        event->ignore();
        return;
    }
    Form_Unload();
    event->accept();
}

// ---- settings and buttons ----

void Form1::ShowSettings()
{
    if (!Postrider)
        return;
    Text1->setText(Postrider->SMTPHost());
    TextPort->setText(QString::number(Postrider->SMTPPort()));
    // A stored mode outside the list leaves the choice as it is, like EncodeType below.
    if (Postrider->TLSMode() >= 0 && Postrider->TLSMode() < ComboTls->count())
        ComboTls->setCurrentIndex(Postrider->TLSMode());
    Text2->setText(Postrider->from());
    Text3->setText(Postrider->FromDisplayName());
    Text4->setText(Postrider->Username());
    if (Postrider->EncodeType() == 0)
        Option1_0->setChecked(true);
    else if (Postrider->EncodeType() == 1)
        Option1_1->setChecked(true);
    Check1->setChecked(Postrider->UseAuthentication());
    // A token login is the automatic choice with a token, or a token mechanism named
    // elsewhere (postrider stores what it was given); a name the window has no choice for
    // leaves the choice as it is.
    const QString mechanism = Postrider->AuthMechanism();
    if (mechanism == QLatin1String("XOAUTH2") || mechanism == QLatin1String("OAUTHBEARER")
        || (mechanism.isEmpty() && !Postrider->AccessToken().isEmpty())) {
        ComboAuth->setCurrentIndex(kAuthOAuth);
    } else {
        for (int i = 0; i < kAuthOAuth; ++i)
            if (mechanism == QLatin1String(kAuthChoices[i].mechanism))
                ComboAuth->setCurrentIndex(i);
    }
}

void Form1::Command1_Click()
{
    if (m_sending || !Postrider)
        return;
    {
        const SendingScope running(m_sending, Command1);
        const WaitCursor hourglass;
        List2->clear();
        m_outcomeShown = false;

        clsPostrider &p = *Postrider;
        p.setSMTPHostValidation(3);
        p.setEmailAddressValidation(1);
        p.setSMTPPort(portFromText(TextPort->text()));
        p.setTLSMode(ComboTls->currentIndex());
        p.setSMTPHost(Text1->text());
        p.setFrom(Text2->text());
        p.setFromDisplayName(Text3->text());
        p.setRecipient(Text7->text());
        p.setRecipientDisplayName(Text6->text());
        p.setCcRecipient(Text9->text());
        p.setCcDisplayName(Text8->text());
        p.setReplyToAddress(Text2->text());
        p.setSubject(Text10->text());
        p.setMessage(Text11->toPlainText());
        p.setAttachment(larkpost::TrimBlanks(AttachmentPaths));
        p.setAsHTML(HtmlBody);
        p.setContentBase(QString());
        p.setEncodeType(EncodingChoice);
        p.setUseAuthentication(LoginWanted);
        p.setUsername(Text4->text());
        p.setPassword(Text5->text());
        p.setAuthMechanism(QString::fromUtf8(kAuthChoices[AuthChoice].mechanism));
        // A token typed for an OAuth choice given up since must not turn a password login
        // into a token login.
        p.setAccessToken(AuthChoice == kAuthOAuth ? TextToken->text() : QString());

        p.Send();
    }
    if (m_closeWanted)
        QTimer::singleShot(0, this, &QWidget::close);
}

void Form1::Command2_Click()
{
    List1->clear();
    List2->clear();
    AttachmentPaths.clear();
    for (QLineEdit *box : {Text1, TextPort, Text2, Text3, Text4, Text5, TextToken, Text6, Text7, Text8, Text9, Text10})
        box->clear();
    Text11->clear();
    DrawProgress(0, 0, 100);
    ShowSettings();
}

void Form1::Command4_Click()
{
    const QString name = File1->selectedName();
    if (name.isEmpty())
        return;
    List1->addItem(name);
    // QDir joins without doubling the separator at "/".
    const QString path = QDir(File1->path()).filePath(name);
    const QString delimiter = Postrider ? Postrider->Delimiter() : QStringLiteral(";");
    AttachmentPaths = AttachmentPaths.isEmpty() ? path : AttachmentPaths + delimiter + path;
}

void Form1::Check1_Click()
{
    LoginWanted = Check1->isChecked();
    ShowLoginFields();
}

void Form1::ComboAuth_Click(int index)
{
    if (index < 0 || index >= int(std::size(kAuthChoices)))
        return;
    AuthChoice = index;
    ShowLoginFields();
}

// The user name always with a login; the token instead of the password for OAuth.
void Form1::ShowLoginFields()
{
    const bool token = AuthChoice == kAuthOAuth;
    for (QWidget *w : std::initializer_list<QWidget *>{ComboAuth, Label1, Text4})
        w->setVisible(LoginWanted);
    for (QWidget *w : std::initializer_list<QWidget *>{Label2, Text5})
        w->setVisible(LoginWanted && !token);
    for (QWidget *w : std::initializer_list<QWidget *>{LabelToken, TextToken})
        w->setVisible(LoginWanted && token);
}

void Form1::Check2_Click()
{
    HtmlBody = Check2->isChecked();
}

void Form1::Option1_Click()
{
    EncodingChoice = Option1_0->isChecked() ? 0 : 1;
}

// Follows the choice with its usual port while the field still holds the usual port of
// another choice; a port the user picked stays.
void Form1::ComboTls_Click(int index)
{
    if (index < 0 || index >= int(std::size(kModePorts)))
        return;
    const int shown = portFromText(TextPort->text());
    for (const int usual : kModePorts)
        if (usual == shown && usual != kModePorts[index]) {
            TextPort->setText(QString::number(kModePorts[index]));
            return;
        }
}

// ---- component events ----

void Form1::Postrider_Status(const QString &Status)
{
    List2->addItem(Status);
    List2->setCurrentRow(List2->count() - 1);
}

void Form1::Postrider_Progress(int lPercentCompete)
{
    // Closing the connection after a failure still reports bytes written; the bar stays
    // empty once the outcome is shown.
    if (m_outcomeShown)
        return;
    // The bar takes 16-bit values; anything beyond that range is out of 0..100 anyway.
    const int clamped = qBound(-1, lPercentCompete, 101);
    DrawProgress(qint16(clamped), 0, 100);
}

void Form1::Postrider_SendFailed(const QString &Explanation)
{
    m_outcomeShown = true;
    ShowMessage(QStringLiteral("Fehler beim Senden: ") + QStringLiteral("\r\n") + Explanation);
    DrawProgress(0, 0, 100);
}

void Form1::Postrider_SendSuccesful()
{
    m_outcomeShown = true;
    ShowMessage(QStringLiteral("Send Successful!"));
    DrawProgress(0, 0, 100);
}

void Form1::ShowMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, larkpost::app::Title(), text, QMessageBox::Ok, this);
    // Server texts end up here: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    // The box needs the ordinary pointer even while a send shows the hourglass.
    const WaitCursor arrow(Qt::ArrowCursor);
    box.exec();
}

// ---- progress bar ----

void Form1::DrawProgress(qint16 value, qint16 minimum, qint16 maximum)
{
    if (!(minimum <= value && value <= maximum && minimum < maximum))
        return;
    // Whole-number step first, as the bar always has: ranges wider than 100 draw nothing.
    const int percent = (100 / (int(maximum) - int(minimum))) * (int(value) - int(minimum));
    Picture1->setPercent(percent);
}
