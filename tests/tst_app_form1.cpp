// The "Lark Post" window driven like a user would: fields filled, buttons clicked, message
// boxes answered, against scripted SMTP servers on loopback.

#include "app/appinfo.h"
#include "app/folderlists.h"
#include "app/form1.h"
#include "app/frm_about.h"
#include "app/module.h"
#include "app/progresspicture.h"
#include "support/scriptedserver.h"
#include "support/testpki.h"
#include "support/testenv.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QRegularExpression>
#include <QtTest>

#include <functional>
#include <memory>

using larkpost::test::IsolatedConfig;
using larkpost::test::ScriptedServer;
using larkpost::test::TestPki;

namespace {

// A window with its own settings folder, shown, plus lookups of its controls by name.
struct Window {
    // Declared before form because members are built in declaration order and destroyed in
    // reverse. The isolated settings therefore exist before Form1's constructor reads them, and
    // they outlive the window while it is torn down.
    IsolatedConfig config;   // first: the component reads settings when the window loads
    // Held by value, so each test that makes a Window gets a whole fresh form and component, and
    // loses them at the end of its scope.
    Form1 form;

    Window()
    {
        form.move(40, 30);
        // The window must be shown: a child's isVisible() stays false while its top-level window
        // is hidden. The login-field checks and the grab()-based pixel checks depend on a shown
        // window.
        form.show();
    }
    // Looks up a control by object name, searching recursively through every descendant of the
    // form. T defaults to QWidget for checks that only need geometry or visibility. A control
    // whose name matches but whose type is not T is also treated as missing.
    template <class T = QWidget>
    T *c(const char *name) const
    {
        T *w = form.findChild<T *>(QLatin1String(name));
        // qFatal ends the whole test run rather than failing one test. Every caller dereferences
        // the result at once, so carrying on with a null pointer would crash anyway.
        if (!w)
            qFatal("control %s missing", name);
        return w;
    }
    // setText emits textChanged but not textEdited. The field's contents change without the
    // keystrokes a user would make.
    void type(const char *name, const QString &text) const { c<QLineEdit>(name)->setText(text); }
    // Sends a real press and release at the button's centre through the event system, so the click
    // goes through the same path as a user's mouse.
    void click(const char *name) const { QTest::mouseClick(c<QPushButton>(name), Qt::LeftButton); }
    ProgressPicture *bar() const { return c<ProgressPicture>("Picture1"); }
    // Reads the status list from top to bottom, giving the status messages in the order they were
    // appended.
    QStringList statusLines() const
    {
        QStringList lines;
        const auto *list = c<QListWidget>("List2");
        for (int i = 0; i < list->count(); ++i)
            lines.append(list->item(i)->text());
        return lines;
    }
    // The scripted server's address and port typed in; short limits set on the component,
    // as the window has no field for them.
    void useServer(const ScriptedServer &server) const
    {
        // Short limits keep a script mismatch from stalling a test for long; the window offers no
        // field for either value.
        form.postrider()->setConnectTimeout(5);
        form.postrider()->setMessageTimeout(5);
        // The scripted server listens on loopback at a port that can differ on each run, so the
        // port is typed from the server itself.
        type("Text1", QStringLiteral("127.0.0.1"));
        type("TextPort", QString::number(server.port()));
    }
    // Picks an encryption choice with the keyboard, as a user would (only that moves the port).
    void chooseTls(int index) const
    {
        // A programmatic setCurrentIndex does not count as a user choice: tlsChoiceSuggestsPort
        // checks that it leaves the port field alone. So the combo is moved with a key press
        // instead.
        auto *combo = c<QComboBox>("ComboTls");
        const int from = combo->currentIndex();
        if (index == from)
            return;
        // One key press must land on the target. Home reaches the first item, End the last, and
        // Down or Up move one step. With the three encryption choices, each target is one press
        // away: from 2 to 1 is Up, from 0 to 1 is Down.
        const Qt::Key key = index == 0 ? Qt::Key_Home
                            : index == combo->count() - 1 ? Qt::Key_End
                            : index > from ? Qt::Key_Down
                                           : Qt::Key_Up;
        QTest::keyClick(combo, key);
        // Guards against a target more than one step away, which a single Down or Up cannot reach.
        if (combo->currentIndex() != index)
            qFatal("ComboTls did not move to %d", index);
    }
    // The addresses match those in smtpDialogue's MAIL FROM and RCPT TO lines. A Cc address is
    // filled in, so tests whose script has no Cc recipient blank Text9 afterwards.
    void fillMessage() const
    {
        type("Text2", QStringLiteral("me@example.org"));
        type("Text3", QStringLiteral("Me Myself"));
        type("Text6", QStringLiteral("You There"));
        type("Text7", QStringLiteral("you@example.net"));
        type("Text8", QStringLiteral("Cc Person"));
        type("Text9", QStringLiteral("cc@example.com"));
        type("Text10", QStringLiteral("Greetings"));
        c<QPlainTextEdit>("Text11")->setPlainText(QStringLiteral("First line\nSecond line"));
    }
};

// Answers every modal box that opens while it lives: records it, lets the test look at the
// moment it is shown, then presses OK (or accepts it).
class ModalAnswerer : public QObject {
public:
    using Look = std::function<void(QWidget *)>;
    // The 5 ms timer keeps firing inside the nested event loop that a modal box runs. That is how
    // a box is answered while the click that opened it has not yet returned, and why a test can
    // read texts right after its click.
    explicit ModalAnswerer(Look look = {}) : m_look(std::move(look))
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
        m_timer.start();
    }
    // Parallel records, one entry per box answered. titles covers every modal widget, while texts
    // only covers QMessageBox instances.
    QStringList texts, titles;
    // QPointer entries turn null once their box is deleted; aboutBox waits for that. They also let
    // poll recognise a box it has already pressed while that box is still on screen.
    QList<QPointer<QWidget>> boxes;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // Skips when nothing modal is up, when the widget is not yet visible, or when this box was
        // already handled and is still closing. Without the last check, one box would be recorded
        // twice.
        if (!modal || !modal->isVisible() || boxes.contains(modal))
            return;
        boxes.append(modal);
        titles.append(modal->windowTitle());
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            texts.append(box->text());
        // The look callback runs before any button is pressed, so it sees the window and the box
        // exactly as they were when the box appeared.
        if (m_look)
            m_look(modal);
        // Answers in order of preference. A QMessageBox with an OK button gets that button;
        // otherwise a child push button named cmdOK (as in the about box) is clicked; any other
        // dialog is accepted. A modal widget matching none of these is left open.
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->button(QMessageBox::Ok))
            box->button(QMessageBox::Ok)->click();
        else if (auto *ok = modal->findChild<QPushButton *>(QStringLiteral("cmdOK")))
            ok->click();
        else if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->accept();
    }
    // m_timer is declared last, so it is destroyed first and stops polling before m_look goes
    // away.
    Look m_look;
    QTimer m_timer;
};

// Builds the exchange the ScriptedServer plays, one entry per line. S: entries are the server's
// replies and C: entries are the commands the client is expected to send. login selects EHLO with
// AUTH LOGIN instead of HELO; cc adds a second recipient.
QStringList smtpDialogue(bool login, bool cc)
{
    // The two C: lines after the 334 prompts are the Base64 forms of the user name and password
    // that send() types into Text4 and Text5. The client must send exactly those values.
    QStringList s{QStringLiteral("S: 220 fake ESMTP")};
    if (login) {
        s << QStringLiteral("C: EHLO example.org") << QStringLiteral("S: 250-fake")
          << QStringLiteral("S: 250 AUTH LOGIN") << QStringLiteral("C: AUTH LOGIN")
          << QStringLiteral("S: 334 VXNlcm5hbWU6")
          << QStringLiteral("C: ") + QString::fromLatin1(QByteArray("walter").toBase64())
          << QStringLiteral("S: 334 UGFzc3dvcmQ6")
          << QStringLiteral("C: ") + QString::fromLatin1(QByteArray("s3cret").toBase64())
          << QStringLiteral("S: 235 ok");
    } else {
        s << QStringLiteral("C: HELO example.org") << QStringLiteral("S: 250 hello");
    }
    // These addresses are the ones fillMessage types into Text2 and Text7, so a script and a
    // filled window agree.
    s << QStringLiteral("C: MAIL FROM: <me@example.org>") << QStringLiteral("S: 250 ok")
      << QStringLiteral("C: RCPT TO: <you@example.net>") << QStringLiteral("S: 250 ok");
    // The Cc address from Text9 becomes a second RCPT TO, right after the To recipient.
    if (cc)
        s << QStringLiteral("C: RCPT TO: <cc@example.com>") << QStringLiteral("S: 250 ok");
    // The bare DATA entry sits between the 354 and the 250 replies, where the message body is
    // exchanged. The messages() checks in the tests read that body.
    s << QStringLiteral("C: DATA") << QStringLiteral("S: 354 go") << QStringLiteral("DATA")
      << QStringLiteral("S: 250 queued") << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    return s;
}

// The header block of a message, unfolded, one "Name: value" per line.
QStringList headerLines(const QByteArray &message)
{
    // The header block ends at the first empty line, written as CRLF CRLF in SMTP messages.
    QString head = QString::fromLatin1(message.left(message.indexOf("\r\n\r\n")));
    // Unfolds continuation lines that start with a tab by joining them to the previous line with a
    // space. Continuations that start with a space are left split.
    head.replace(QLatin1String("\r\n\t"), QLatin1String(" "));
    return head.split(QLatin1String("\r\n"));
}

QString header(const QByteArray &message, const QString &name)
{
    // The first header whose line starts with the name and a colon wins. The match is
    // case-sensitive, which is why the tests ask for "Reply-to" spelled as the message writes it.
    for (const QString &line : headerLines(message))
        if (line.startsWith(name + QLatin1Char(':')))
            return line.mid(name.size() + 1).trimmed();
    // A visible marker, so a QCOMPARE failure shows that the header was absent rather than empty.
    return QStringLiteral("<missing>");
}

// Length of the run of highlight-coloured pixels from the bar's inner left edge, along the
// middle row of its inner area.
int highlightRun(ProgressPicture *bar)
{
    // Renders the bar as it is currently drawn; the pixel colours are compared exactly against the
    // palette's highlight colour.
    const QImage image = bar->grab().toImage();
    const QRect inner = bar->contentsRect();
    const QRgb highlight = bar->palette().color(QPalette::Highlight).rgb();
    // Only the middle row of the inner area is sampled, so text drawn above or below the filled
    // box cannot extend or shorten the run.
    const int y = inner.top() + inner.height() / 2;
    int run = 0;
    // Stops at the first pixel that is not the highlight colour, or at the inner width. A bar
    // filled to 100% therefore returns the whole inner width.
    while (run < inner.width() && image.pixel(inner.left() + run, y) == highlight)
        ++run;
    return run;
}

// Pixels in the inner area, right of column `from`, that differ from the background.
int inkRightOf(ProgressPicture *bar, int from)
{
    // Counts every pixel in the inner area, from column inner.left() + from to the right edge,
    // whose colour differs from the window background. drawProgress uses this to find a blank
    // column and the percentage text.
    const QImage image = bar->grab().toImage();
    const QRect inner = bar->contentsRect();
    const QRgb background = bar->palette().color(QPalette::Window).rgb();
    int ink = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left() + from; x <= inner.right(); ++x)
            if (image.pixel(x, y) != background)
                ++ink;
    return ink;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // Succeeds only when the file opens and every byte is written. The QFile destructor closes the
    // file on return.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Selects the row of list whose text is name; false when there is none.
bool selectRow(QListWidget *list, const QString &name)
{
    // The name must match a row's text exactly.
    const QList<QListWidgetItem *> found = list->findItems(name, Qt::MatchExactly);
    if (found.isEmpty())
        return false;
    // Both the current item and the selection are set: attachFile shows that a current row without
    // a selection attaches nothing.
    list->setCurrentItem(found.first());
    found.first()->setSelected(true);
    return true;
}

// The plain dialogue from MAIL FROM on.
QStringList mailTail()
{
    // The plain dialogue is cut at its MAIL FROM line, so tests that write their own greeting (for
    // STARTTLS or TLS) can append the shared rest of the exchange.
    const QStringList all = smtpDialogue(false, false);
    return all.mid(all.indexOf(QStringLiteral("C: MAIL FROM: <me@example.org>")));
}

// Where w sits inside ancestor.
QRect rectIn(const QWidget *w, const QWidget *ancestor)
{
    // mapTo gives the widget's top-left corner in the ancestor's coordinates, so widgets from
    // different nested layouts can be compared.
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// Matches on the PathRole data rather than the displayed text, so a folder row can be found by its
// full path whatever caption it shows. Returns null when no row holds that path.
QListWidgetItem *dirRow(QListWidget *dirs, const QString &path)
{
    for (int i = 0; i < dirs->count(); ++i)
        if (dirs->item(i)->data(DirListBox::PathRole).toString() == path)
            return dirs->item(i);
    return nullptr;
}

} // namespace

// Each private slot is one test run by QTest in declaration order. A slot ending in _data supplies
// the rows for the slot of the same name, which runs once per row.
class TestForm1 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void controlsAndCaptions();
    void send_data();
    void send();
    void sendWithAttachments();
    void textInEveryScript();
    void failedSend_data();
    void failedSend();
    void secondClickDuringSendIgnored();
    void closeDuringSendWaitsForTheEnd();
    void resetRefillsFromComponent();
    void attachFile();
    void optionsAndLoginFields();
    void drawProgress_data();
    void drawProgress();
    void foldersAndFiles();
    void unreadableDrive();
    void aboutBox();
    void transportControls();
    void tlsChoiceSuggestsPort_data();
    void tlsChoiceSuggestsPort();
    void encryptionReachesTheServer_data();
    void encryptionReachesTheServer();
    void transportFailures_data();
    void transportFailures();
    void portAndEncryptionShownFromComponent();
    void loginMethodControls();
    void loginMethodReachesComponent_data();
    void loginMethodReachesComponent();
    void loginMethodShownFromComponent();

private:
    // Shared by every row of encryptionReachesTheServer. It is built once, on first use, so tests
    // that need no certificates never pay for it or depend on a TLS backend.
    std::unique_ptr<TestPki> m_pki;   // made by the first test that needs certificates
};

// initTestCase runs once, before any test function, so every window created later sees what
// ApplyIdentity sets.
void TestForm1::initTestCase()
{
    larkpost::app::ApplyIdentity();
}

void TestForm1::controlsAndCaptions()
{
    Window w;
    // The window title is checked here; the message boxes in later tests carry the same title.
    QCOMPARE(w.form.windowTitle(), QStringLiteral("Lark Post"));
    const QList<QPair<const char *, QString>> frames{{"Frame1", QStringLiteral("Einstellungen")},
                                                     {"Frame5", QStringLiteral("Status")},
                                                     {"Frame3", QStringLiteral("E-Mail schreiben")},
                                                     {"Frame2", QStringLiteral("Aktionen")}};
    for (const auto &[name, title] : frames)
        QCOMPARE(w.c<QGroupBox>(name)->title(), title);

    // Layout: settings top left, status top right, message bottom left, actions bottom right
    // with the two buttons below it.
    const QRect settings = w.c("Frame1")->geometry(), status = w.c("Frame5")->geometry();
    const QRect message = w.c("Frame3")->geometry(), actions = w.c("Frame2")->geometry();
    // Group boxes share one parent, so their geometries compare directly. Strict inequalities mean
    // no two frames overlap or touch.
    QVERIFY(settings.right() < status.left() && settings.bottom() < message.top());
    QVERIFY(message.right() < actions.left() && status.bottom() < actions.top());
    const QRect send = w.c("Command1")->geometry();
    // The send button must sit below the actions frame and to the right of the message frame.
    QVERIFY(send.top() > actions.bottom() && send.left() > message.right());

    const QList<QPair<const char *, QString>> labels{
        {"Label1", QStringLiteral("Username")},   {"Label2", QStringLiteral("Password")},
        {"Label3", QStringLiteral("Fortschritt")}, {"Label4", QStringLiteral("SMTP-Server")},
        {"Label5", QStringLiteral("Ihre E-Mail-Adresse")}, {"Label6", QStringLiteral("Ihr Name")},
        {"Label7", QStringLiteral("Kodierung")},   {"Label9", QStringLiteral("An: Name")},
        {"Label10", QStringLiteral("An E-Mail")},  {"Label11", QStringLiteral("Cc: Name")},
        {"Label12", QStringLiteral("Cc: E-Mail")}, {"Label13", QStringLiteral("Betreff")},
        {"Label14", QStringLiteral("Nachricht")},  {"Label15", QStringLiteral("Dateien im Anhang")}};
    for (const auto &[name, caption] : labels)
        QCOMPARE(w.c<QLabel>(name)->text(), caption);

    QCOMPARE(w.c<QPushButton>("Command1")->text(), QStringLiteral("Senden"));
    QCOMPARE(w.c<QPushButton>("Command2")->text(), QStringLiteral("Reset"));
    QCOMPARE(w.c<QPushButton>("Command4")->text(), QStringLiteral("Datei anhängen"));
    QCOMPARE(w.c<QCheckBox>("Check1")->text(), QStringLiteral("Am Server anmelden"));
    QCOMPARE(w.c<QCheckBox>("Check1")->toolTip(), QStringLiteral("Use Login Authorization When Connecting to a Host"));
    QCOMPARE(w.c<QCheckBox>("Check2")->text(), QStringLiteral("HTML"));
    QCOMPARE(w.c<QCheckBox>("Check2")->toolTip(), QStringLiteral("Mail Body is HTML / Plain Text"));
    QCOMPARE(w.c<QRadioButton>("Option1_0")->text(), QStringLiteral("MIME"));
    QCOMPARE(w.c<QRadioButton>("Option1_0")->toolTip(), QStringLiteral("Use MIME encoding for Mail & Attachments."));
    QCOMPARE(w.c<QRadioButton>("Option1_1")->text(), QStringLiteral("UUEncode"));
    QCOMPARE(w.c<QRadioButton>("Option1_1")->toolTip(), QStringLiteral("Use UU Encoding for Attachments."));

    // The message editor's vertical scroll bar is visible even on an empty editor.
    QVERIFY(w.c<QPlainTextEdit>("Text11")->verticalScrollBar()->isVisible());
    QCOMPARE(w.c<QLineEdit>("Text5")->echoMode(), QLineEdit::Password);
    // The window owns the socket control the component uses.
    QVERIFY(w.form.findChild<larkpost::Winsock *>(QStringLiteral("WinSck")));
    // A fresh component: nothing stored, so the settings fields start empty and MIME is chosen.
    QVERIFY(w.c<QLineEdit>("Text1")->text().isEmpty());
    // The first of the two encoding radio buttons starts checked, which optionsAndLoginFields
    // reads as encodingChoice 0.
    QVERIFY(w.c<QRadioButton>("Option1_0")->isChecked());
    QCOMPARE(w.bar()->percent(), 0);
}

void TestForm1::send_data()
{
    // Each row names the status list expected in List2 after a successful send. The login row adds
    // two statuses between initialising and sending the sender.
    QTest::addColumn<bool>("login");
    QTest::addColumn<bool>("html");
    QTest::addColumn<QStringList>("statuses");

    const QString connecting = QStringLiteral("Connecting to SMTP Server (127.0.0.1)...");
    const QString init = QStringLiteral("Initializing Communications...");
    const QStringList tail{QStringLiteral("Sending Sender Information..."), QStringLiteral("Sending Recipient Information..."),
                           QStringLiteral("Sending Message..."), QStringLiteral("Transmission Complete..."),
                           QStringLiteral("Closing Connection...")};
    // The base row: HELO, both recipients and a plain-text body.
    QTest::newRow("plain text to To and Cc") << false << false << (QStringList{connecting, init} + tail);
    QTest::newRow("login ticked") << true << false
                                  << (QStringList{connecting, init, QStringLiteral("Sending Login Authentication..."),
                                                  QStringLiteral("Host Login OK!")}
                                      + tail);
    QTest::newRow("html body") << false << true << (QStringList{connecting, init} + tail);
}

void TestForm1::send()
{
    QFETCH(bool, login);
    QFETCH(bool, html);
    QFETCH(QStringList, statuses);

    // Every send() row sends to Cc, so the script always carries the second RCPT TO.
    ScriptedServer server(smtpDialogue(login, true));
    QVERIFY(server.listening());
    Window w;
    w.useServer(server);
    w.fillMessage();
    if (login) {
        // The login box is clicked before the credentials are typed, so its fields are shown by
        // then.
        w.c<QCheckBox>("Check1")->click();
        w.type("Text4", QStringLiteral("walter"));
        w.type("Text5", QStringLiteral("s3cret"));
    }
    if (html) {
        // Ticking HTML switches the body's content type; the editor text becomes markup so the
        // body check can tell which body was sent.
        w.c<QCheckBox>("Check2")->click();
        w.c<QPlainTextEdit>("Text11")->setPlainText(QStringLiteral("<p>Hello</p>"));
    }

    // What the window looks like while the component works.
    QList<bool> buttonEnabled;
    QList<int> cursorShapes;
    // Records the window's state on each Status the component emits while it works. The form is
    // the context object, so the connection dies with the window.
    connect(w.form.postrider(), &clsPostrider::Status, &w.form, [&] {
        buttonEnabled.append(w.c<QPushButton>("Command1")->isEnabled());
        const QCursor *cursor = QApplication::overrideCursor();
        cursorShapes.append(cursor ? int(cursor->shape()) : -1);
    });
    int percentAtBox = -1;
    // percentAtBox is read the moment the success box appears, before OK resets the bar.
    ModalAnswerer answerer([&](QWidget *) { percentAtBox = w.bar()->percent(); });

    // The click returns only after the success box has been answered, since that box's nested loop
    // is where the answerer runs.
    w.click("Command1");

    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Send Successful!")});
    QCOMPARE(answerer.titles, QStringList{QStringLiteral("Lark Post")});
    QCOMPARE(percentAtBox, 100);           // the last Progress reached the bar before the box
    QCOMPARE(w.bar()->percent(), 0);       // and the box resets it
    QCOMPARE(w.statusLines(), statuses);
    QCOMPARE(w.c<QListWidget>("List2")->currentRow(), statuses.size() - 1);
    QVERIFY(w.c<QListWidget>("List2")->currentItem()->isSelected());
    // The send button stayed disabled and a wait cursor was overridden at every status, not just
    // the first. Afterwards the button is enabled again and no override cursor is left.
    QVERIFY(!buttonEnabled.contains(true));
    QVERIFY(!cursorShapes.contains(-1) && !cursorShapes.isEmpty());
    QCOMPARE(Qt::CursorShape(cursorShapes.first()), Qt::WaitCursor);
    QVERIFY(w.c<QPushButton>("Command1")->isEnabled());
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // The header block shows every field went where the window put it.
    QCOMPARE(server.messages().size(), 1);
    const QByteArray m = server.messages().first();
    // The From, To and Cc headers combine the name field with the address field in the form "Name"
    // <address>.
    QCOMPARE(header(m, QStringLiteral("From")), QStringLiteral("\"Me Myself\" <me@example.org>"));
    QCOMPARE(header(m, QStringLiteral("To")), QStringLiteral("\"You There\" <you@example.net>"));
    QCOMPARE(header(m, QStringLiteral("Cc")), QStringLiteral("\"Cc Person\" <cc@example.com>"));
    QCOMPARE(header(m, QStringLiteral("Subject")), QStringLiteral("Greetings"));
    QCOMPARE(header(m, QStringLiteral("Reply-to")), QStringLiteral("<me@example.org>"));
    QVERIFY(header(m, QStringLiteral("Content-Type")).startsWith(html ? QStringLiteral("text/html;") : QStringLiteral("text/plain;")));
    // The body starts four bytes past the blank line, and the editor's line breaks arrive as CRLF.
    const QByteArray body = m.mid(m.indexOf("\r\n\r\n") + 4);
    QVERIFY2(body.startsWith(html ? "<p>Hello</p>\r\n" : "First line\r\nSecond line\r\n"), body.constData());
}

// Typed text in any script reaches the server whole: no character becomes "?".
void TestForm1::textInEveryScript()
{
    // fillMessage fills the Cc field, so the script includes the Cc recipient.
    ScriptedServer server(smtpDialogue(false, true));
    QVERIFY(server.listening());
    Window w;
    w.useServer(server);
    w.fillMessage();
    // Cyrillic, CJK, accented Latin and an emoji outside the Basic Multilingual Plane together
    // cover one-, two-, three- and four-byte UTF-8 sequences.
    const QString subject = QStringLiteral("Привет из Lark Post");
    const QString name = QStringLiteral("山田 太郎");
    const QString body = QStringLiteral("naïve café — 😀");
    w.type("Text10", subject);
    w.type("Text3", name);
    w.c<QPlainTextEdit>("Text11")->setPlainText(body);
    ModalAnswerer answerer([](QWidget *) {});
    w.click("Command1");
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Send Successful!")});
    QCOMPARE(server.messages().size(), 1);
    const QByteArray m = server.messages().first();

    // RFC 2047 words of a header value, decoded and joined.
    auto decodeWords = [](const QString &value) {
        // Matches only UTF-8 B-encoded words and concatenates their decoded bytes before turning
        // them into text. A character split across two encoded words therefore still decodes
        // whole.
        static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
        QByteArray bytes;
        for (auto it = word.globalMatch(value); it.hasNext();)
            bytes += QByteArray::fromBase64(it.next().captured(1).toLatin1());
        return QString::fromUtf8(bytes);
    };
    QCOMPARE(decodeWords(header(m, QStringLiteral("Subject"))), subject);
    QVERIFY(decodeWords(header(m, QStringLiteral("From"))).contains(name));
    // The text body must be UTF-8 sent as quoted-printable; the decoding below relies on both.
    QVERIFY(header(m, QStringLiteral("Content-Type")).contains(QStringLiteral("utf-8")));
    QCOMPARE(header(m, QStringLiteral("Content-Transfer-Encoding")), QStringLiteral("quoted-printable"));
    // Quoted-printable undone: soft breaks joined, =XX turned back into bytes.
    QByteArray text = m.mid(m.indexOf("\r\n\r\n") + 4);
    // Soft line breaks (= before CRLF) are removed first, so an escape split by a wrapped line is
    // rejoined before hex decoding.
    text.replace("=\r\n", "");
    QByteArray decoded;
    // Each =XX escape becomes one byte: for example "=3D" gives 0x3D, which is '='. A '=' with
    // fewer than two characters after it is copied unchanged.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == '=' && i + 2 < text.size()) {
            decoded += char(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            decoded += text.at(i);
        }
    }
    QVERIFY2(QString::fromUtf8(decoded).startsWith(body), decoded.constData());
    // A run of question marks anywhere in the raw message would show characters lost on the way to
    // bytes.
    QVERIFY(!m.contains("??"));
}

void TestForm1::sendWithAttachments()
{
    // The temporary folder and its two files are removed when files goes out of scope at the end
    // of the test.
    QTemporaryDir files;
    QVERIFY(writeFile(files.filePath(QStringLiteral("a.txt")), "alpha\n"));
    QVERIFY(writeFile(files.filePath(QStringLiteral("b.txt")), "bravo\n"));
    ScriptedServer server(smtpDialogue(false, false));
    Window w;
    w.useServer(server);
    w.fillMessage();
    // The script has no Cc recipient, so the Cc address field is blanked.
    w.type("Text9", QString());
    QVERIFY(w.c<DirListBox>("Dir1")->setPath(files.path()));
    // Each file is selected in the file list and then attached with the attach button, as a user
    // would do it.
    for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
        QVERIFY(selectRow(w.c<QListWidget>("File1"), name));
        w.click("Command4");
    }
    ModalAnswerer answerer;
    w.click("Command1");

    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Send Successful!")});
    // value(0) yields an empty array when no message arrived, so the checks below fail instead of
    // the lookup crashing.
    const QByteArray m = server.messages().value(0);
    QVERIFY(header(m, QStringLiteral("Content-Type")).startsWith(QStringLiteral("multipart/mixed;")));
    // One part per attached file, each with its own content.
    QCOMPARE(m.count("filename=\"a.txt\""), 1);
    QCOMPARE(m.count("filename=\"b.txt\""), 1);
    QVERIFY(m.contains(QByteArray("alpha\n").toBase64()));
    QVERIFY(m.contains(QByteArray("bravo\n").toBase64()));
}

void TestForm1::failedSend_data()
{
    // Rows with an empty script must fail before any connection is made.
    QTest::addColumn<QStringList>("script");       // empty: no server is contacted
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("explanationPart");

    // A dialogue in which the server refuses the message after the data, with markup in its reply.
    // Everything after that reply is dropped, so the client is not expected to send QUIT.
    QStringList refusedData = smtpDialogue(false, false);
    const qsizetype queued = refusedData.indexOf(QStringLiteral("S: 250 queued"));
    refusedData[queued] = QStringLiteral("S: 554 <b>rejected</b> by policy");
    refusedData.erase(refusedData.begin() + queued + 1, refusedData.end());

    // A dialogue in which the server refuses the first recipient with 550. The script ends at that
    // reply.
    QStringList refusedRcpt = smtpDialogue(false, false);
    const qsizetype rcpt = refusedRcpt.indexOf(QStringLiteral("C: RCPT TO: <you@example.net>"));
    refusedRcpt[rcpt + 1] = QStringLiteral("S: 550 no such user");
    refusedRcpt.erase(refusedRcpt.begin() + rcpt + 2, refusedRcpt.end());

    QTest::newRow("no recipient") << QStringList() << QStringLiteral("me@example.org") << QString()
                                  << QStringLiteral("No Recipient E-mail Address Specified");
    QTest::newRow("sender not an address") << QStringList() << QStringLiteral("not an address")
                                           << QStringLiteral("you@example.net") << QStringLiteral("Sender");
    QTest::newRow("recipient refused") << refusedRcpt << QStringLiteral("me@example.org")
                                       << QStringLiteral("you@example.net") << QStringLiteral("550 no such user");
    QTest::newRow("message refused, markup in reply") << refusedData << QStringLiteral("me@example.org")
                                                      << QStringLiteral("you@example.net")
                                                      << QStringLiteral("554 <b>rejected</b> by policy");
}

void TestForm1::failedSend()
{
    QFETCH(QStringList, script);
    QFETCH(QString, sender);
    QFETCH(QString, recipient);
    QFETCH(QString, explanationPart);

    // When no server should be reached, the server is still given a line, so a stray connection is
    // counted and can be checked to be zero.
    ScriptedServer server(script.isEmpty() ? QStringList{QStringLiteral("S: 554 not expected")} : script);
    Window w;
    w.useServer(server);
    w.fillMessage();
    w.type("Text2", sender);
    w.type("Text7", recipient);
    w.type("Text9", QString());

    QStringList explanations;
    // Records each failure explanation the component emits; exactly one is expected per failed
    // send.
    connect(w.form.postrider(), &clsPostrider::SendFailed, &w.form,
            [&](const QString &e) { explanations.append(e); });
    int percentAtBox = -1;
    Qt::TextFormat format = Qt::AutoText;
    // The static_cast assumes the only box in these rows is a QMessageBox. Its text format is read
    // so markup in a server reply can be checked to show as plain text.
    ModalAnswerer answerer([&](QWidget *box) {
        percentAtBox = w.bar()->percent();
        format = static_cast<QMessageBox *>(box)->textFormat();
    });
    w.click("Command1");

    // Rows without a script must not connect at all. Rows with a script connect once and must
    // follow it exactly.
    QCOMPARE(server.connections(), script.isEmpty() ? 0 : 1);
    if (!script.isEmpty())
        QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(explanations.size(), 1);
    QVERIFY2(explanations.first().contains(explanationPart), qPrintable(explanations.first()));
    // The box text is a fixed German prefix, a CRLF, then the component's explanation, with
    // nothing added or removed.
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Fehler beim Senden: \r\n") + explanations.first()});
    QCOMPARE(answerer.titles, QStringList{QStringLiteral("Lark Post")});
    QCOMPARE(format, Qt::PlainText);   // a reply's "<b>" is shown, not rendered
    if (QTest::currentDataTag() == QLatin1String("message refused, markup in reply"))
        QVERIFY(percentAtBox > 0);     // the data went out before the refusal...
    QCOMPARE(w.bar()->percent(), 0);   // ...and the failure empties the bar
    QVERIFY(w.c<QPushButton>("Command1")->isEnabled());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void TestForm1::secondClickDuringSendIgnored()
{
    ScriptedServer server(smtpDialogue(false, false));
    Window w;
    w.useServer(server);
    w.fillMessage();
    w.type("Text9", QString());
    // Counts how often the handler below ran, proving that the re-entrant clicks happened once,
    // mid-send.
    int clicks = 0;
    connect(w.form.postrider(), &clsPostrider::Status, &w.form, [&](const QString &s) {
        if (s == QLatin1String("Sending Message...")) {
            QVERIFY(w.form.sending());
            // Both a mouse click and a programmatic click are tried while the send is under way.
            // Neither may start a second send.
            w.click("Command1");   // a disabled button swallows the click
            w.c<QPushButton>("Command1")->click();
            ++clicks;
        }
    });
    ModalAnswerer answerer;
    w.click("Command1");

    QCOMPARE(clicks, 1);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(server.connections(), 1);
    // A second send would have left unexpected client lines with the server.
    QVERIFY(server.extraLines().isEmpty());
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Send Successful!")});
    // The component never saw a second request either.
    QVERIFY(!w.statusLines().join(QLatin1Char('\n')).contains(QLatin1String("refused")));
    // sending() goes back to false once the send is over, and the button is enabled again.
    QVERIFY(!w.form.sending());
    QVERIFY(w.c<QPushButton>("Command1")->isEnabled());
}

void TestForm1::closeDuringSendWaitsForTheEnd()
{
    ScriptedServer server(smtpDialogue(false, false));
    Window w;
    w.useServer(server);
    w.fillMessage();
    w.type("Text9", QString());
    // Starts true, so the check fails if the handler never reached the recipient step.
    bool closedDuringSend = true;
    connect(w.form.postrider(), &clsPostrider::Status, &w.form, [&](const QString &s) {
        if (s == QLatin1String("Sending Recipient Information...")) {
            // close() is asked for in the middle of the exchange. The window must stay visible
            // until the send has finished.
            w.form.close();
            closedDuringSend = !w.form.isVisible();
        }
    });
    ModalAnswerer answerer;
    w.click("Command1");

    // The window was still visible right after the close request.
    QVERIFY(!closedDuringSend);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Send Successful!")});
    // The close asked for during the send happens once it is over.
    QTRY_VERIFY(!w.form.isVisible());
    // Once the window has closed, it no longer gives out its component.
    QCOMPARE(w.form.postrider(), nullptr);
}

void TestForm1::resetRefillsFromComponent()
{
    QTemporaryDir files;
    QVERIFY(writeFile(files.filePath(QStringLiteral("a.txt")), "alpha"));
    Window w;
    w.fillMessage();
    w.type("Text1", QStringLiteral("127.0.0.1"));
    w.c<QCheckBox>("Check1")->click();
    w.c<QCheckBox>("Check2")->click();
    w.type("Text4", QStringLiteral("walter"));
    w.type("Text5", QStringLiteral("s3cret"));
    w.type("Text7", QString());   // fails before connecting: the fields still reach the component
    {
        // The answerer is scoped to this send, so its timer stops and it answers no boxes the rest
        // of the test opens.
        ModalAnswerer answerer;
        w.click("Command1");
        QCOMPARE(answerer.texts.size(), 1);
    }
    // Edits after the send that the component never saw.
    w.type("Text1", QStringLiteral("other.example.org"));
    // These edits after the send never reach the component; Reset must replace them with what the
    // component holds.
    w.type("Text2", QStringLiteral("other@example.org"));
    w.type("Text3", QStringLiteral("Someone Else"));
    w.type("Text4", QStringLiteral("nobody"));
    w.type("Text7", QStringLiteral("you@example.net"));
    // Attaches a file and half-fills the bar, so Reset has attachments, status lines and progress
    // to clear.
    QVERIFY(w.c<DirListBox>("Dir1")->setPath(files.path()));
    QVERIFY(selectRow(w.c<QListWidget>("File1"), QStringLiteral("a.txt")));
    w.click("Command4");
    w.form.DrawProgress(50, 0, 100);
    QVERIFY(!w.statusLines().isEmpty());

    // Command2 is the button captioned Reset.
    w.click("Command2");

    // Server, sender address, sender name and user name come back from the component's values at
    // the failed send. The password is not among them and ends up empty.
    QCOMPARE(w.c<QLineEdit>("Text1")->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(w.c<QLineEdit>("Text2")->text(), QStringLiteral("me@example.org"));
    QCOMPARE(w.c<QLineEdit>("Text3")->text(), QStringLiteral("Me Myself"));
    QCOMPARE(w.c<QLineEdit>("Text4")->text(), QStringLiteral("walter"));
    // The password, the recipient and Cc fields and the subject are emptied.
    for (const char *emptied : {"Text5", "Text6", "Text7", "Text8", "Text9", "Text10"})
        QVERIFY2(w.c<QLineEdit>(emptied)->text().isEmpty(), emptied);
    QVERIFY(w.c<QPlainTextEdit>("Text11")->toPlainText().isEmpty());
    QCOMPARE(w.c<QListWidget>("List1")->count(), 0);
    QCOMPARE(w.c<QListWidget>("List2")->count(), 0);
    QVERIFY(w.form.attachmentPaths().isEmpty());
    QCOMPARE(w.bar()->percent(), 0);
    // Choices stay as they were.
    QVERIFY(w.c<QCheckBox>("Check1")->isChecked());
    // Reset leaves both option boxes ticked, and the login fields stay shown.
    QVERIFY(w.c<QCheckBox>("Check2")->isChecked() && w.form.htmlBody());
    QVERIFY(!w.c("Text4")->isHidden());
}

void TestForm1::attachFile()
{
    QTemporaryDir files;
    QVERIFY(writeFile(files.filePath(QStringLiteral("a.txt")), "alpha"));
    QVERIFY(writeFile(files.filePath(QStringLiteral("b.txt")), "bravo"));
    Window w;
    auto *fileList = w.c<QListWidget>("File1");
    auto *attached = w.c<QListWidget>("List1");
    QVERIFY(w.c<DirListBox>("Dir1")->setPath(files.path()));
    QCOMPARE(fileList->count(), 2);

    // Nothing selected: nothing happens, even with a current row.
    fileList->setCurrentRow(0, QItemSelectionModel::NoUpdate);
    // With the selection cleared, a current row alone is not enough to attach anything.
    fileList->clearSelection();
    w.click("Command4");
    QCOMPARE(attached->count(), 0);
    QVERIFY(w.form.attachmentPaths().isEmpty());

    const QString a = QDir(files.path()).filePath(QStringLiteral("a.txt"));
    const QString b = QDir(files.path()).filePath(QStringLiteral("b.txt"));
    QVERIFY(selectRow(fileList, QStringLiteral("a.txt")));
    w.click("Command4");
    QCOMPARE(attached->count(), 1);
    QCOMPARE(attached->item(0)->text(), QStringLiteral("a.txt"));
    // attachmentPaths holds full paths, while the attached list shows only file names.
    QCOMPARE(w.form.attachmentPaths(), a);

    QVERIFY(selectRow(fileList, QStringLiteral("b.txt")));
    w.click("Command4");
    QCOMPARE(attached->count(), 2);
    QCOMPARE(attached->item(1)->text(), QStringLiteral("b.txt"));
    // Paths are joined with ';' in the order the files were attached, with no trailing separator.
    QCOMPARE(w.form.attachmentPaths(), a + QLatin1Char(';') + b);
}

void TestForm1::optionsAndLoginFields()
{
    Window w;
    // The two login labels and the user name and password fields are shown or hidden together by
    // the login box.
    const QList<QWidget *> login{w.c("Label1"), w.c("Label2"), w.c("Text4"), w.c("Text5")};
    for (QWidget *field : login)
        QVERIFY2(field->isHidden(), qPrintable(field->objectName()));
    // isHidden reflects the widget's own hide state, so it can be checked even where isVisible
    // would also depend on its parents.
    QVERIFY(!w.form.loginWanted());

    w.c<QCheckBox>("Check1")->click();
    QVERIFY(w.form.loginWanted());
    for (QWidget *field : login)
        QVERIFY2(field->isVisible(), qPrintable(field->objectName()));

    w.c<QCheckBox>("Check1")->click();
    QVERIFY(!w.form.loginWanted());
    for (QWidget *field : login)
        QVERIFY2(field->isHidden(), qPrintable(field->objectName()));

    w.c<QCheckBox>("Check2")->click();
    QVERIFY(w.form.htmlBody());
    w.c<QCheckBox>("Check2")->click();
    QVERIFY(!w.form.htmlBody());

    // encodingChoice follows the radio buttons: 0 for MIME and 1 for UUEncode. Checking one button
    // unchecks the other.
    QCOMPARE(w.form.encodingChoice(), 0);
    w.c<QRadioButton>("Option1_1")->click();
    QCOMPARE(w.form.encodingChoice(), 1);
    QVERIFY(!w.c<QRadioButton>("Option1_0")->isChecked());
    w.c<QRadioButton>("Option1_0")->click();
    QCOMPARE(w.form.encodingChoice(), 0);
}

void TestForm1::drawProgress_data()
{
    // before is drawn over the range 0..100 first. Rows whose new draw is rejected expect before
    // to stay on the bar.
    QTest::addColumn<int>("before");   // drawn first, range 0..100
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("percent");

    QTest::newRow("zero clears") << 50 << 0 << 0 << 100 << 0;
    QTest::newRow("half") << 0 << 50 << 0 << 100 << 50;
    QTest::newRow("one") << 0 << 1 << 0 << 100 << 1;
    QTest::newRow("full") << 0 << 100 << 0 << 100 << 100;
    // The percentage is computed as 100 / (maximum - minimum), truncated, times (value - minimum).
    // Here 100 / 50 = 2, and 2 × 25 = 50.
    QTest::newRow("range 0..50, value 25") << 0 << 25 << 0 << 50 << 50;
    // 100 / (13 - 10) truncates to 33, and 33 × (13 - 10) = 99, so even the maximum value shows
    // 99.
    QTest::newRow("range 10..13, value 13: whole step 33") << 0 << 13 << 10 << 13 << 99;
    // The step is truncated before multiplying: ranges over 100 never draw.
    QTest::newRow("range 0..200 draws nothing") << 50 << 200 << 0 << 200 << 0;
    // A value outside the range, or a range with no width or running backwards, is rejected and
    // leaves the previous drawing alone.
    QTest::newRow("above maximum keeps the bar") << 50 << 101 << 0 << 100 << 50;
    QTest::newRow("below minimum keeps the bar") << 30 << -1 << 0 << 100 << 30;
    QTest::newRow("empty range keeps the bar") << 70 << 5 << 5 << 5 << 70;
    QTest::newRow("reversed range keeps the bar") << 70 << 50 << 100 << 0 << 70;
    // The full 16-bit span is 65535 wide, so the truncated step 100 / 65535 is 0 and the draw
    // clears the bar to 0.
    QTest::newRow("16-bit extremes") << 70 << 32767 << -32768 << 32767 << 0;
}

void TestForm1::drawProgress()
{
    QFETCH(int, before);
    QFETCH(int, value);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, percent);

    Window w;
    ProgressPicture *bar = w.bar();
    // DrawProgress takes 16-bit values; each row's numbers fit in qint16.
    w.form.DrawProgress(qint16(before), 0, 100);
    QCOMPARE(bar->percent(), before);
    // The new draw is made over whatever before left, so the rejected rows can show that the old
    // fill survives.
    w.form.DrawProgress(qint16(value), qint16(minimum), qint16(maximum));
    QCOMPARE(bar->percent(), percent);

    const int inner = bar->contentsRect().width();
    // The formula check below needs more than 100 pixels of inner width, so that each percent
    // moves the fill visibly.
    QVERIFY(inner > 100);
    const int run = highlightRun(bar);
    if (percent == 0) {
        QCOMPARE(run, 0);
        QCOMPARE(inkRightOf(bar, 0), 0);   // nothing drawn at all
        return;
    }
    // Filled from column 0 to (inner width - 2) / 100 * percent + 1, both inclusive.
    QCOMPARE(run, qRound((inner - 2) / 100.0 * percent) + 2);
    // At 100% the filled box takes the whole inner width, so there is no room left for a blank
    // column or for text.
    if (percent == 100) {
        QCOMPARE(run, inner);              // the box reaches the right edge; the text is beyond it
    } else {
        // The column right after the box holds no ink, and ink appears further right. For a
        // 302-pixel inner area at 50%: the run is 300 / 100 × 50 + 2 = 152 columns, column 152 is
        // blank, and the text follows.
        QCOMPARE(inkRightOf(bar, run), inkRightOf(bar, run + 1));   // a blank column after the box
        QVERIFY(inkRightOf(bar, run + 1) > 0);                      // then the "n %" text
    }
}

void TestForm1::foldersAndFiles()
{
    QTemporaryDir root;
    // Makes a two-level subfolder plus one file at the top and two inside, so each level shows a
    // different file count.
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("inner/deeper")));
    QVERIFY(writeFile(root.filePath(QStringLiteral("top.txt")), "t"));
    QVERIFY(writeFile(root.filePath(QStringLiteral("inner/one.txt")), "1"));
    QVERIFY(writeFile(root.filePath(QStringLiteral("inner/two.txt")), "2"));
    Window w;
    auto *dirs = w.c<DirListBox>("Dir1");
    auto *fileList = w.c<QListWidget>("File1");

    // The drive list offers the mounted volumes; "/" is always one.
    auto *drives = w.c<QComboBox>("Drive1");
    // The drive combo keeps each volume's path as item data; "/" must be among them.
    QVERIFY(drives->findData(QStringLiteral("/")) >= 0);

    QVERIFY(dirs->setPath(root.path()));
    // The file list shows only files of the current folder, not its subfolders.
    QCOMPARE(fileList->count(), 1);
    QCOMPARE(fileList->item(0)->text(), QStringLiteral("top.txt"));
    QVERIFY(!fileList->findItems(QStringLiteral("inner"), Qt::MatchExactly).size());

    // Double-click a subfolder to enter it.
    const QString inner = QDir(root.path()).filePath(QStringLiteral("inner"));
    // Rows are found by their stored path, and itemActivated is emitted directly, just as a
    // double-click would emit it.
    QListWidgetItem *row = dirRow(dirs, inner);
    QVERIFY(row);
    Q_EMIT dirs->itemActivated(row);
    QCOMPARE(dirs->path(), inner);
    QCOMPARE(fileList->count(), 2);
    QVERIFY(dirRow(dirs, QDir(inner).filePath(QStringLiteral("deeper"))));
    QVERIFY(dirRow(dirs, QStringLiteral("/")));   // every parent up to the root stays listed

    // And a parent row to go back up.
    row = dirRow(dirs, QDir::cleanPath(root.path()));
    // The parent folder stays listed as a row of its own, and activating it goes back up, with the
    // file list following.
    QVERIFY(row);
    Q_EMIT dirs->itemActivated(row);
    QCOMPARE(dirs->path(), QDir::cleanPath(root.path()));
    QCOMPARE(fileList->count(), 1);
}

void TestForm1::unreadableDrive()
{
    QTemporaryDir other;
    QVERIFY(writeFile(other.filePath(QStringLiteral("x.txt")), "x"));
    Window w;
    auto *drives = w.c<QComboBox>("Drive1");
    auto *dirs = w.c<DirListBox>("Dir1");
    // Captured so the test can show that a failed drive change restores both the folder and the
    // combo.
    const QString before = dirs->path();
    const int driveBefore = drives->currentIndex();

    // A volume that has gone away (an unplugged stick) must not take the window with it.
    const QString gone = other.path() + QStringLiteral("/gone");
    // The added entry's path does not exist, so the folder list cannot read it.
    drives->addItem(gone, gone);
    ModalAnswerer answerer;
    // The selection change alone triggers the access attempt, and the message box opens within
    // this call.
    drives->setCurrentIndex(drives->count() - 1);
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Auf \"") + gone + QStringLiteral("\" kann nicht zugegriffen werden.")});
    QCOMPARE(dirs->path(), before);
    QCOMPARE(drives->currentIndex(), driveBefore);

    // A readable one moves the folder and file lists.
    drives->addItem(other.path(), other.path());
    // A readable entry has no box to answer, so the box count stays at one.
    drives->setCurrentIndex(drives->count() - 1);
    QCOMPARE(dirs->path(), QDir::cleanPath(other.path()));
    QCOMPARE(w.c<QListWidget>("File1")->count(), 1);
    QCOMPARE(answerer.texts.size(), 1);
}

void TestForm1::aboutBox()
{
    Window w;
    // The about entry is reached through a menu named SystemMenu on the window's menu bar.
    QMenu *menu = w.form.findChild<QMenu *>(QStringLiteral("SystemMenu"));
    QVERIFY(menu);
    QVERIFY(w.form.menuBar()->actions().contains(menu->menuAction()));
    const QList<QAction *> items = menu->actions();
    // About is the last action, with a separator directly before it; its data carries the
    // IDM_ABOUT identifier.
    QVERIFY(items.size() >= 2);
    QVERIFY(items.at(items.size() - 2)->isSeparator());
    QAction *about = items.last();
    QCOMPARE(about->text(), QStringLiteral("About"));
    QCOMPARE(about->data().toInt(), Module::IDM_ABOUT);

    struct Seen {
        QString title, lblTitle, lblVersion, lblDescription, lblDisclaimer, ok;
        bool modal = false, blocksApp = false, etched = false;
        QPoint centre;
    };
    QList<Seen> seen;
    // Everything about the box is captured from inside the answerer, while the box is still open.
    ModalAnswerer answerer([&](QWidget *box) {
        Seen s;
        s.title = box->windowTitle();
        for (auto [field, name] : {std::pair{&s.lblTitle, "lblTitle"}, std::pair{&s.lblVersion, "lblVersion"},
                                   std::pair{&s.lblDescription, "lblDescription"},
                                   std::pair{&s.lblDisclaimer, "lblDisclaimer"}}) {
            auto *label = box->findChild<QLabel *>(QLatin1String(name));
            *field = label ? label->text() : QStringLiteral("<missing>");
        }
        auto *ok = box->findChild<QPushButton *>(QStringLiteral("cmdOK"));
        s.ok = ok ? ok->text() : QString();
        auto *line = box->findChild<QFrame *>(QStringLiteral("Line1"));
        // The horizontal line counts only when it is an etched frame: HLine shape with a Sunken
        // shadow.
        s.etched = line && line->frameShape() == QFrame::HLine && line->frameShadow() == QFrame::Sunken;
        // modal requires both that the box is a frm_About and that it is modal.
        s.modal = qobject_cast<frm_About *>(box) && box->isModal();
        s.blocksApp = box->windowModality() == Qt::ApplicationModal;
        s.centre = box->frameGeometry().center();
        seen.append(s);
    });

    about->trigger();
    QCOMPARE(seen.size(), 1);
    // QTRY_VERIFY spins the event loop until the QPointer goes null, meaning the box was deleted
    // after OK, not merely hidden.
    QTRY_VERIFY(!answerer.boxes.first());   // OK unloads the box
    // The second trigger must build a fresh box that passes every check the first one did.
    about->trigger();                       // and it opens again, the same
    QCOMPARE(seen.size(), 2);

    const QStringList description{QStringLiteral("Lerchenfeld Beispiel-Software GmbH"), QString(),
                                  QStringLiteral("Am Musterweg 12"), QStringLiteral("99999 Beispielstadt"), QString(),
                                  QStringLiteral("Telefon: +1 555 0100"), QStringLiteral("Fax: +1 555 0199"),
                                  QStringLiteral("E-Mail: info@example.com")};
    // The box's frame centre must lie within 2 pixels (Manhattan distance) of the window's frame
    // centre.
    const QPoint owner = w.form.frameGeometry().center();
    for (const Seen &s : std::as_const(seen)) {
        QCOMPARE(s.title, QStringLiteral("Info zu Lark Post"));
        QCOMPARE(s.lblTitle, QStringLiteral("Lark Post"));
        QCOMPARE(s.lblVersion, QStringLiteral("Version 1.0.4"));
        QCOMPARE(s.lblDescription.split(QLatin1Char('\n')), description);
        QCOMPARE(s.lblDisclaimer, QString());
        QCOMPARE(s.ok, QStringLiteral("OK"));
        QVERIFY(s.etched);
        QVERIFY(s.modal);
        QVERIFY(s.blocksApp);
        QVERIFY2((s.centre - owner).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("about centred at %1,%2, window at %3,%4")
                                .arg(s.centre.x()).arg(s.centre.y()).arg(owner.x()).arg(owner.y())));
    }
}

void TestForm1::transportControls()
{
    Window w;
    auto *port = w.c<QLineEdit>("TextPort");
    auto *tls = w.c<QComboBox>("ComboTls");
    QCOMPARE(w.c<QLabel>("LabelPort")->text(), QStringLiteral("Port"));
    QCOMPARE(w.c<QLabel>("LabelTls")->text(), QStringLiteral("Verschlüsselung"));
    // Each label is the buddy of its field, so the label's mnemonic moves focus to that field.
    QCOMPARE(w.c<QLabel>("LabelPort")->buddy(), port);
    QCOMPARE(w.c<QLabel>("LabelTls")->buddy(), tls);
    QCOMPARE(port->toolTip(), QStringLiteral("SMTP server port"));
    QCOMPARE(tls->toolTip(), QStringLiteral("Transport encryption: none, STARTTLS or TLS from the first byte"));
    QStringList choices;
    for (int i = 0; i < tls->count(); ++i)
        choices.append(tls->itemText(i));
    QCOMPARE(choices, (QStringList{QStringLiteral("Keine"), QStringLiteral("STARTTLS"), QStringLiteral("SSL/TLS")}));
    QVERIFY(!tls->isEditable());

    // In "Einstellungen", one row under the server and above the sender's address.
    const QWidget *frame = w.c("Frame1");
    // Rectangles are mapped into the settings frame, because the fields may sit in different
    // nested layouts.
    QVERIFY(frame->isAncestorOf(port) && frame->isAncestorOf(tls));
    const QRect server = rectIn(w.c("Text1"), frame), sender = rectIn(w.c("Text2"), frame);
    const QRect portBox = rectIn(port, frame), tlsBox = rectIn(tls, frame);
    // The port field and the encryption combo sit side by side between the server field and the
    // sender field. The port's left edge lines up with the server field's.
    QVERIFY(server.bottom() < portBox.top() && portBox.bottom() < sender.top());
    QVERIFY(server.bottom() < tlsBox.top() && tlsBox.bottom() < sender.top());
    QVERIFY(portBox.right() < tlsBox.left() && tlsBox.right() <= server.right());
    QVERIFY(portBox.left() == server.left());

    // A fresh component: port 25, in the clear.
    QCOMPARE(port->text(), QStringLiteral("25"));
    QCOMPARE(tls->currentText(), QStringLiteral("Keine"));
}

void TestForm1::tlsChoiceSuggestsPort_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("after");

    // The usual ports follow the choice: 25 for Keine, 587 for STARTTLS, 465 for SSL/TLS.
    QTest::newRow("25, STARTTLS: 587") << 0 << QStringLiteral("25") << 1 << QStringLiteral("587");
    QTest::newRow("25, SSL/TLS: 465") << 0 << QStringLiteral("25") << 2 << QStringLiteral("465");
    QTest::newRow("587, SSL/TLS: 465") << 1 << QStringLiteral("587") << 2 << QStringLiteral("465");
    QTest::newRow("465, STARTTLS: 587") << 2 << QStringLiteral("465") << 1 << QStringLiteral("587");
    QTest::newRow("465, Keine: 25") << 2 << QStringLiteral("465") << 0 << QStringLiteral("25");
    QTest::newRow("587, Keine: 25") << 1 << QStringLiteral("587") << 0 << QStringLiteral("25");
    // The field is trimmed before being compared, so " 25 " counts as the usual port and becomes
    // 587.
    QTest::newRow("blanks around 25") << 0 << QStringLiteral(" 25 ") << 1 << QStringLiteral("587");
    QTest::newRow("already the usual port") << 0 << QStringLiteral("465") << 2 << QStringLiteral("465");
    // A port that is not one of the usual three, an empty field or text is left exactly as typed.
    QTest::newRow("own port stays") << 0 << QStringLiteral("2525") << 2 << QStringLiteral("2525");
    QTest::newRow("empty stays") << 0 << QString() << 1 << QString();
    QTest::newRow("text stays") << 2 << QStringLiteral("smtp") << 0 << QStringLiteral("smtp");
}

void TestForm1::tlsChoiceSuggestsPort()
{
    QFETCH(int, from);
    QFETCH(QString, before);
    QFETCH(int, to);
    QFETCH(QString, after);

    Window w;
    auto *tls = w.c<QComboBox>("ComboTls");
    // A programmatic index change sets the starting choice without touching the port, as the next
    // check confirms.
    tls->setCurrentIndex(from);
    QCOMPARE(w.c<QLineEdit>("TextPort")->text(), QStringLiteral("25"));   // only the user's choice moves it
    w.type("TextPort", before);
    // Typed first, then chosen by keyboard, so the suggestion reacts to the value in the field at
    // the moment of the choice.
    w.chooseTls(to);
    QCOMPARE(w.c<QLineEdit>("TextPort")->text(), after);
    // The choice stays in the window until a send passes it on to the component.
    QCOMPARE(w.form.postrider()->TLSMode(), 0);   // nothing reaches the component before "Senden"
}

void TestForm1::encryptionReachesTheServer_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<QStringList>("script");

    QTest::newRow("Keine: HELO in the clear") << 0 << smtpDialogue(false, false);
    QTest::newRow("STARTTLS: EHLO, STARTTLS, EHLO again")
        << 1
        << (QStringList{QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: EHLO example.org"),
                        QStringLiteral("W: 250-fake\\r\\n250 STARTTLS\\r\\n"), QStringLiteral("C: STARTTLS"),
                        QStringLiteral("S: 220 go ahead"), QStringLiteral("TLS"), QStringLiteral("C: EHLO example.org"),
                        QStringLiteral("S: 250 welcome back")}
            + mailTail());
    QTest::newRow("SSL/TLS: TLS from the first byte")
        << 2
        << (QStringList{QStringLiteral("TLS"), QStringLiteral("S: 220 tls from the start"),
                        QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hello")}
            + mailTail());
}

void TestForm1::encryptionReachesTheServer()
{
    QFETCH(int, choice);
    QFETCH(QStringList, script);

    // Checks for a TLS backend first, so its absence fails with a clear message rather than inside
    // certificate generation.
    if (!m_pki) {
        QVERIFY2(QSslSocket::supportsSsl(), "Qt has no TLS backend here");
        auto pki = std::make_unique<TestPki>();
        QString why;
        QVERIFY2(pki->make(&why), qPrintable(why));
        m_pki = std::move(pki);
    }
    ScriptedServer server(script);
    QVERIFY(server.listening());
    // The server presents a certificate from the test authority. setCACertificates below hands
    // that authority to the client.
    server.setTlsIdentity(m_pki->serverCert, m_pki->serverKey);
    Window w;
    w.useServer(server);
    w.fillMessage();
    w.type("Text9", QString());
    // The window has no field for a private CA.
    w.form.postrider()->setCACertificates(m_pki->caCert);
    // The choice is made after the port is typed, so this row checks that an unusual port survives
    // a change of encryption.
    w.chooseTls(choice);
    // The scripted server's port is nobody's usual port: the choice leaves it alone.
    QCOMPARE(w.c<QLineEdit>("TextPort")->text(), QString::number(server.port()));

    ModalAnswerer answerer;
    w.click("Command1");

    // A TLS handshake error is appended to the failure text, so a failed handshake shows why.
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure() + server.tlsError()));
    QVERIFY(server.finished());
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Send Successful!")});
    QCOMPARE(server.messages().size(), 1);
    // The send passed both the port field and the encryption choice on to the component.
    QCOMPARE(w.form.postrider()->SMTPPort(), int(server.port()));
    QCOMPARE(w.form.postrider()->TLSMode(), choice);
}

void TestForm1::transportFailures_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("port");         // empty: the scripted server's
    QTest::addColumn<QStringList>("script");   // what the server expects
    QTest::addColumn<QString>("explanation");

    const QString badPort = QStringLiteral("Invalid Remote Port\r\n");
    // The server offers no STARTTLS, so the client must give up with QUIT, never reaching MAIL
    // FROM.
    QTest::newRow("STARTTLS not offered")
        << 1 << QString()
        << QStringList{QStringLiteral("S: 220 fake"), QStringLiteral("C: EHLO example.org"),
                       QStringLiteral("S: 250 plain only"), QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")}
        << QStringLiteral("The SMTP Host does not offer STARTTLS; nothing was sent unencrypted\r\n");
    // Bad ports never connect; the server waits for the retry with the right one.
    const QStringList retry = smtpDialogue(false, false);
    // Each invalid port is refused before connecting, with the same explanation. Out-of-range
    // numbers, text, trailing letters and blanks all count as invalid.
    QTest::newRow("port 0") << 0 << QStringLiteral("0") << retry << badPort;
    QTest::newRow("port 65536") << 0 << QStringLiteral("65536") << retry << badPort;
    QTest::newRow("negative") << 0 << QStringLiteral("-25") << retry << badPort;
    // Larger than any integer: parsing must not wrap the number into a valid port.
    QTest::newRow("beyond any integer") << 0 << QStringLiteral("99999999999") << retry << badPort;
    QTest::newRow("a word") << 2 << QStringLiteral("smtp") << retry << badPort;
    QTest::newRow("digits then letters") << 1 << QStringLiteral("587x") << retry << badPort;
    QTest::newRow("blanks only") << 0 << QStringLiteral("   ") << retry << badPort;
}

void TestForm1::transportFailures()
{
    QFETCH(int, choice);
    QFETCH(QString, port);
    QFETCH(QStringList, script);
    QFETCH(QString, explanation);

    ScriptedServer server(script);
    QVERIFY(server.listening());
    Window w;
    w.useServer(server);
    w.fillMessage();
    w.type("Text9", QString());
    w.chooseTls(choice);
    if (!port.isEmpty())
        w.type("TextPort", port);
    // Read before the send, so a refused port can be shown not to have reached the component.
    const int portBefore = w.form.postrider()->SMTPPort();

    ModalAnswerer answerer;
    w.click("Command1");

    // Every row fails with exactly one box, and nothing reached the message step.
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Fehler beim Senden: \r\n") + explanation});
    QCOMPARE(w.bar()->percent(), 0);
    QVERIFY(w.c<QPushButton>("Command1")->isEnabled());
    QVERIFY(!w.statusLines().contains(QStringLiteral("Sending Message...")));
    // Only the STARTTLS row keeps the server's port; its script must have run to the end without
    // MAIL FROM.
    if (port.isEmpty()) {
        QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
        QVERIFY(server.finished());
        QVERIFY(!server.clientLines().contains(QStringLiteral("MAIL FROM: <me@example.org>")));
        return;
    }
    // Nothing connected, the component kept its port, and the field still shows what was typed.
    QCOMPARE(server.connections(), 0);
    // The refused value did not replace the port the component already held.
    QCOMPARE(w.form.postrider()->SMTPPort(), portBefore);
    QCOMPARE(w.c<QLineEdit>("TextPort")->text(), port);

    // Corrected, the next send goes through.
    w.c<QComboBox>("ComboTls")->setCurrentIndex(0);
    // Keine and the server's own port match the plain retry script the server is still waiting
    // for.
    w.type("TextPort", QString::number(server.port()));
    w.click("Command1");
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    // Both boxes were recorded by the same answerer: the refusal first, then the success.
    QCOMPARE(answerer.texts.size(), 2);
    QCOMPARE(answerer.texts.last(), QStringLiteral("Send Successful!"));
    QCOMPARE(w.form.postrider()->SMTPPort(), int(server.port()));
}

void TestForm1::portAndEncryptionShownFromComponent()
{
    Window w;
    auto *port = w.c<QLineEdit>("TextPort");
    auto *tls = w.c<QComboBox>("ComboTls");
    w.fillMessage();
    w.type("Text1", QStringLiteral("127.0.0.1"));
    w.type("Text7", QString());   // fails before connecting: the fields still reach the component
    // Choosing SSL/TLS by keyboard moves 25 to 465; typing 25 afterwards overrides the suggestion.
    w.chooseTls(2);
    QCOMPARE(port->text(), QStringLiteral("465"));
    w.type("TextPort", QStringLiteral("25"));   // the user insists on 25 with SSL/TLS
    {
        ModalAnswerer answerer;
        w.click("Command1");
        QCOMPARE(answerer.texts.size(), 1);
    }
    // The component takes the typed port even when it is not the usual one for the chosen
    // encryption.
    QCOMPARE(w.form.postrider()->SMTPPort(), 25);
    QCOMPARE(w.form.postrider()->TLSMode(), 2);

    // Edits the component never saw, then "Reset": both come back from the component, and
    // setting the choice from it does not move the port.
    w.type("TextPort", QStringLiteral("587"));
    // Both edits are made but never sent; Reset must bring back 25 and SSL/TLS from the component.
    w.chooseTls(1);
    w.click("Command2");
    // Setting SSL/TLS from the component left the port at 25 instead of suggesting 465.
    QCOMPARE(port->text(), QStringLiteral("25"));
    QCOMPARE(tls->currentText(), QStringLiteral("SSL/TLS"));

    // Stored settings reach a window opened later the same way.
    clsPostrider *p = w.form.postrider();
    // Persistent settings are switched on before the setters, so the new values are stored where a
    // later window reads them.
    p->setPersistentSettings(true);
    p->setSMTPPort(2525);
    p->setTLSMode(1);
    // The later window is never shown: its fields are filled while it is being built.
    Form1 later;
    QCOMPARE(later.findChild<QLineEdit *>(QStringLiteral("TextPort"))->text(), QStringLiteral("2525"));
    QCOMPARE(later.findChild<QComboBox *>(QStringLiteral("ComboTls"))->currentText(), QStringLiteral("STARTTLS"));
}

void TestForm1::loginMethodControls()
{
    Window w;
    auto *method = w.c<QComboBox>("ComboAuth");
    QStringList captions;
    for (int i = 0; i < method->count(); ++i)
        captions.append(method->itemText(i));
    // Index order matters: authChoice reports these positions, and index 3 is the token method.
    QCOMPARE(captions, (QStringList{"Automatisch", "LOGIN", "PLAIN", "OAuth 2 (Token)"}));
    QCOMPARE(method->currentIndex(), 0);
    QCOMPARE(w.c<QLabel>("LabelToken")->text(), QStringLiteral("Zugriffstoken"));
    QCOMPARE(w.c<QLineEdit>("TextToken")->echoMode(), QLineEdit::Password);
    // Beside "Am Server anmelden", on its row.
    const QRect check = w.c("Check1")->geometry();
    // Login is ticked before the combo's geometry is read, so the combo is laid out and shown.
    w.c<QCheckBox>("Check1")->click();
    const QRect combo = method->geometry();
    QVERIFY(combo.left() > check.right());
    // The vertical ranges overlap, which puts the combo on the same row as the check box.
    QVERIFY(combo.top() < check.bottom() && combo.bottom() > check.top());

    // Which fields show, for each method, with and without the login ticked.
    const QList<const char *> always{"ComboAuth", "Label1", "Text4"};
    const QList<const char *> password{"Label2", "Text5"};
    const QList<const char *> token{"LabelToken", "TextToken"};
    // shown and hidden look at each widget's own hide state, so they agree with what the login box
    // and method choice set.
    auto shown = [&](const QList<const char *> &names) {
        for (const char *n : names)
            if (w.c(n)->isHidden())
                return false;
        return true;
    };
    auto hidden = [&](const QList<const char *> &names) {
        for (const char *n : names)
            if (!w.c(n)->isHidden())
                return false;
        return true;
    };
    // Each method is selected in turn. Only index 3 swaps the password fields for the token
    // fields; the user name and combo stay shown.
    for (int i = 0; i < method->count(); ++i) {
        method->setCurrentIndex(i);
        QCOMPARE(w.form.authChoice(), i);
        const bool oauth = i == 3;
        QVERIFY2(shown(always), qPrintable(method->currentText()));
        QVERIFY2(oauth ? hidden(password) && shown(token) : shown(password) && hidden(token),
                 qPrintable(method->currentText()));
    }
    // The token takes the password's place in the grid.
    auto *grid = qobject_cast<QGridLayout *>(w.c("Frame1")->layout());
    QVERIFY(grid);
    // Returns row, column, row span and column span of the control in the settings grid, or -1 for
    // row and column when it is not there.
    auto cell = [&](const char *name) {
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(w.c(name)), &row, &column, &rows, &columns);
        return QList<int>{row, column, rows, columns};
    };
    // Token field and label occupy the same grid cells as the password field and label, each pair
    // shown only when the other is hidden.
    QCOMPARE(cell("TextToken"), cell("Text5"));
    QCOMPARE(cell("LabelToken"), cell("Label2"));
    // Unticking login hides every login control. Ticking it again restores the token layout, since
    // the method is still index 3.
    w.c<QCheckBox>("Check1")->click();
    QVERIFY(hidden(always) && hidden(password) && hidden(token));
    w.c<QCheckBox>("Check1")->click();
    QVERIFY(shown(always) && hidden(password) && shown(token));
}

void TestForm1::loginMethodReachesComponent_data()
{
    QTest::addColumn<QList<int>>("choices");    // picked one after the other
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("token");

    // Automatic sends an empty mechanism name, and the component chooses.
    QTest::newRow("automatic") << QList<int>{0} << "" << "";
    QTest::newRow("LOGIN") << QList<int>{1} << "LOGIN" << "";
    QTest::newRow("PLAIN") << QList<int>{2} << "PLAIN" << "";
    // The component picks OAUTHBEARER or XOAUTH2 from what the server offers.
    QTest::newRow("OAuth") << QList<int>{3} << "" << "ya29.token-from-the-provider";
    // A token typed under OAuth is not passed on once another method is chosen, whether LOGIN or
    // automatic.
    QTest::newRow("OAuth given up for LOGIN: no token") << QList<int>{3, 1} << "LOGIN" << "";
    QTest::newRow("OAuth given up for automatic: no token") << QList<int>{3, 0} << "" << "";
}

void TestForm1::loginMethodReachesComponent()
{
    QFETCH(QList<int>, choices);
    QFETCH(QString, mechanism);
    QFETCH(QString, token);

    Window w;
    w.fillMessage();
    w.type("Text1", QStringLiteral("127.0.0.1"));
    w.type("Text7", QString());   // fails before connecting: the fields still reach the component
    w.c<QCheckBox>("Check1")->click();
    w.type("Text4", QStringLiteral("walter@example.org"));
    w.type("Text5", QStringLiteral("s3cret"));
    // Choices are applied in sequence, and the token is typed only while OAuth is selected.
    for (const int choice : choices) {
        w.c<QComboBox>("ComboAuth")->setCurrentIndex(choice);
        if (choice == 3)
            w.type("TextToken", QStringLiteral("ya29.token-from-the-provider"));
    }
    {
        ModalAnswerer answerer;
        w.click("Command1");
        QCOMPARE(answerer.texts.size(), 1);
    }
    clsPostrider *p = w.form.postrider();
    // The password is passed on for every row, OAuth included.
    QVERIFY(p->UseAuthentication());
    QCOMPARE(p->Username(), QStringLiteral("walter@example.org"));
    QCOMPARE(p->Password(), QStringLiteral("s3cret"));
    QCOMPARE(p->AuthMechanism(), mechanism);
    QCOMPARE(p->AccessToken(), token);
}

void TestForm1::loginMethodShownFromComponent()
{
    Window w;
    auto *method = w.c<QComboBox>("ComboAuth");
    w.fillMessage();
    w.type("Text1", QStringLiteral("127.0.0.1"));
    w.type("Text7", QString());
    w.c<QCheckBox>("Check1")->click();
    method->setCurrentIndex(3);
    w.type("TextToken", QStringLiteral("tok"));
    {
        ModalAnswerer answerer;
        w.click("Command1");
    }
    // "Reset" empties the token like the password, and keeps the OAuth choice: the
    // component holds the token it was given.
    method->setCurrentIndex(2);
    // PLAIN is chosen but never sent, so Reset brings back OAuth from the component.
    w.click("Command2");
    QVERIFY(w.c<QLineEdit>("TextToken")->text().isEmpty());
    QCOMPARE(method->currentIndex(), 3);

    // A stored mechanism reaches a window opened later; the token is never stored.
    clsPostrider *p = w.form.postrider();
    p->setPersistentSettings(true);
    // Stored names map to combo indices: both token mechanisms show as index 3, and an empty name
    // as automatic.
    const QList<QPair<QString, int>> stored{{"PLAIN", 2}, {"LOGIN", 1}, {"XOAUTH2", 3}, {"OAUTHBEARER", 3}, {"", 0}};
    for (const auto &[mechanism, index] : stored) {
        p->setAuthMechanism(mechanism);
        // A fresh window per stored value, each built from the settings written just before it.
        Form1 later;
        QCOMPARE(later.findChild<QComboBox *>(QStringLiteral("ComboAuth"))->currentIndex(), index);
        QVERIFY(later.postrider()->AccessToken().isEmpty());
    }
}

// QTEST_MAIN creates the QApplication, runs every test slot of TestForm1 and returns the combined
// result.
QTEST_MAIN(TestForm1)
#include "tst_app_form1.moc"
