#pragma once
// The "Lark Post" main window: fills the mail sender component from its fields, sends, and
// shows the component's status lines, progress and outcome.

#include <QMainWindow>
#include <QString>

#include <memory>

#include "component/clsPostrider.h"
#include "platform/winsock.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class DirListBox;
class FileListBox;
class ProgressPicture;

class Form1 : public QMainWindow {
    Q_OBJECT
public:
    explicit Form1(QWidget *parent = nullptr);
    ~Form1() override;

    // The component the window sends with (null after Form_Unload).
    clsPostrider *postrider() const { return Postrider.get(); }
    QString attachmentPaths() const { return AttachmentPaths; }
    bool loginWanted() const { return LoginWanted; }
    bool htmlBody() const { return HtmlBody; }
    int encodingChoice() const { return EncodingChoice; }
    // Index in ComboAuth: 0 automatic, 1 LOGIN, 2 PLAIN, 3 OAuth 2 token.
    int authChoice() const { return AuthChoice; }
    // A send is under way (its events arrive while the window stays live).
    bool sending() const { return m_sending; }

    // Public so tests can drive the bar with any range.
    void DrawProgress(qint16 value, qint16 minimum, qint16 maximum);

    void Form_Load();
    void Form_Unload();
    void Command1_Click();
    void Command2_Click();
    void Command4_Click();
    void Check1_Click();
    void Check2_Click();
    void Option1_Click();
    void ComboTls_Click(int index);
    void ComboAuth_Click(int index);
    void Drive1_Change();
    void Dir1_Change();

    void Postrider_Status(const QString &Status);
    void Postrider_Progress(int lPercentCompete);
    void Postrider_SendFailed(const QString &Explanation);
    void Postrider_SendSuccesful();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildControls();
    QWidget *BuildSettingsFrame();
    QWidget *BuildStatusFrame();
    QWidget *BuildMessageFrame();
    QWidget *BuildActionsFrame();
    QLineEdit *NewTextBox(const char *name);
    QLabel *NewLabel(const char *name, const QString &caption);
    void FillDrives();
    void SelectDriveOf(const QString &path);
    void ShowSettings();
    void ShowLoginFields();
    void ShowMessage(const QString &text);
    void ReportUnreadable(const QString &path);

    // The socket control comes first: the component holds it and must go before it.
    larkpost::Winsock WinSck;
    std::unique_ptr<clsPostrider> Postrider;

    QString AttachmentPaths;
    bool LoginWanted = false;
    bool HtmlBody = false;
    int EncodingChoice = 0;
    int AuthChoice = 0;

    bool m_sending = false;
    bool m_outcomeShown = false;  // this send's SendFailed or SendSuccesful has arrived
    bool m_closeWanted = false;   // the window was asked to close while a send ran
    bool m_unloaded = false;

    // Frame1 "Einstellungen"
    QLineEdit *Text1, *Text2, *Text3, *Text4, *Text5;
    QLineEdit *TextPort;
    QComboBox *ComboTls;
    QLabel *LabelPort, *LabelTls;
    // Login method beside Check1; the token field takes the password's place for OAuth.
    QComboBox *ComboAuth;
    QLineEdit *TextToken;
    QLabel *LabelToken;
    QCheckBox *Check1, *Check2;
    QRadioButton *Option1_0, *Option1_1;
    QLabel *Label1, *Label2, *Label4, *Label5, *Label6, *Label7;
    // Frame3 "E-Mail schreiben"
    QLineEdit *Text6, *Text7, *Text8, *Text9, *Text10;
    QPlainTextEdit *Text11;
    QListWidget *List1;
    QLabel *Label9, *Label10, *Label11, *Label12, *Label13, *Label14, *Label15;
    // Frame2 "Aktionen"
    QComboBox *Drive1;
    DirListBox *Dir1;
    FileListBox *File1;
    QPushButton *Command4;
    // Frame5 "Status"
    QListWidget *List2;
    ProgressPicture *Picture1;
    QLabel *Label3;
    // the window
    QPushButton *Command1, *Command2;
};
