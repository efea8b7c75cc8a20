// The component object: defaults, setter rules, the error collection and what a failed Send
// leaves behind. (The SMTP dialogue itself is in tst_session.)

#include "support/harness.h"

#include <QtTest>

using larkpost::test::Harness;

// Every test builds its own Harness, so no component state carries from one test to the next.
// h.postrider is the component, and h.failures and h.statuses record what Send reported.
class TestComponent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void defaults();
    void portRule();
    void rangeRules_data();
    void rangeRules();
    void contentBase_data();
    void contentBase();
    void delimiter();
    void priority();
    void message8Bit_data();
    void message8Bit();
    void replyToAddress_data();
    void replyToAddress();
    void trimmedTexts();
    void errorListOrderAndOnce();
    void hostCheckSyntaxMode();
    void hostCheckResolveMode();
    void hostCheckEchoMode();
    void pingOutputs();
    void sendChecksReportAll();
    void failedSendEmptiesList();
    void htmlNeedsMime();
    void estimate();
};

void TestComponent::defaults()
{
    Harness h;
    clsPostrider &p = h.postrider;
    QCOMPARE(p.SMTPPort(), 25);
    QCOMPARE(p.ConnectTimeout(), 40);
    QCOMPARE(p.ConnectRetry(), 4);
    QCOMPARE(p.MessageTimeout(), 60);
    QCOMPARE(p.MaxRecipients(), 100);
    QCOMPARE(p.EmailAddressValidation(), 1);
    QCOMPARE(p.SMTPHostValidation(), 3);
    QCOMPARE(p.EncodeType(), 0);
    QCOMPARE(p.Priority(), 3);
    QCOMPARE(p.Delimiter(), QStringLiteral(";"));
    QCOMPARE(p.Recipient(), QString());
    QCOMPARE(p.Attachment(), QString());
    QVERIFY(p.ErrorList().isEmpty());
    QCOMPARE(p.PriorityText(), QString());
    QVERIFY(!p.PersistentSettings());
    QVERIFY(!p.AsHTML());
    // The offset depends on the machine's zone, so only its form is checked: a sign and four
    // digits, for example "+0100".
    QVERIFY(QRegularExpression(QStringLiteral("^[+-]\\d{4}$")).match(p.TimeZoneOffset()).hasMatch());
}

// Both 0 and 65536 are refused; the port keeps 2525, and the message is filed only once although
// two bad values were set.
void TestComponent::portRule()
{
    Harness h;
    h.postrider.setSMTPPort(2525);
    h.postrider.setSMTPPort(0);
    h.postrider.setSMTPPort(65536);
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("Invalid Remote Port")});
    QCOMPARE(h.postrider.SMTPPort(), 2525);
    // A valid port withdraws the port message.
    h.postrider.setSMTPPort(587);
    QVERIFY(h.postrider.ErrorList().isEmpty());
    QCOMPARE(h.postrider.SMTPPort(), 587);
}

void TestComponent::rangeRules_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("stored");
    // ConnectRetry is taken only from 1 to 20; other values are dropped silently, with no error,
    // as rangeRules checks.
    QTest::newRow("retry 0 ignored") << QStringLiteral("ConnectRetry") << 0 << 4;
    QTest::newRow("retry 21 ignored") << QStringLiteral("ConnectRetry") << 21 << 4;
    QTest::newRow("retry 20 taken") << QStringLiteral("ConnectRetry") << 20 << 20;
    QTest::newRow("timeout 121 ignored") << QStringLiteral("ConnectTimeout") << 121 << 40;
    QTest::newRow("timeout 120 taken") << QStringLiteral("ConnectTimeout") << 120 << 120;
    // MaxRecipients and MessageTimeout store the absolute value of what they are given.
    QTest::newRow("max -7 is 7") << QStringLiteral("MaxRecipients") << -7 << 7;
    QTest::newRow("max 0 stays 0") << QStringLiteral("MaxRecipients") << 0 << 0;
    QTest::newRow("message timeout -30 is 30") << QStringLiteral("MessageTimeout") << -30 << 30;
    // The negation of int's minimum does not fit in an int, so the value is clamped to int's
    // maximum.
    QTest::newRow("max of int min clamps") << QStringLiteral("MaxRecipients") << std::numeric_limits<int>::min()
                                           << std::numeric_limits<int>::max();
}

void TestComponent::rangeRules()
{
    QFETCH(QString, property);
    QFETCH(int, value);
    QFETCH(int, stored);
    Harness h;
    // The properties are set through the meta-object; setProperty returns true only for a declared
    // Q_PROPERTY.
    QVERIFY(h.postrider.setProperty(property.toLatin1().constData(), value));
    QCOMPARE(h.postrider.property(property.toLatin1().constData()).toInt(), stored);
    QVERIFY(h.postrider.ErrorList().isEmpty());
}

void TestComponent::contentBase_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("backslashes") << QStringLiteral("files\\html") << QStringLiteral("http://files/html/");
    QTest::newRow("http inside") << QStringLiteral("a/http://b") << QStringLiteral("a/http://b/");
    QTest::newRow("upper case http") << QStringLiteral("HTTP://files") << QStringLiteral("HTTP://files/");
    QTest::newRow("empty") << QString() << QString();
    // A trailing slash already present is not doubled.
    QTest::newRow("already slash") << QStringLiteral("http://x/") << QStringLiteral("http://x/");
}

void TestComponent::contentBase()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    Harness h;
    h.postrider.setContentBase(in);
    QCOMPARE(h.postrider.ContentBase(), out);
}

void TestComponent::delimiter()
{
    Harness h;
    h.postrider.setRecipient(QStringLiteral("a@example.org;b@example.org"));
    // Only the first character of the new delimiter is kept.
    h.postrider.setDelimiter(QStringLiteral(",;"));
    QCOMPARE(h.postrider.Delimiter(), QStringLiteral(","));
    // Lists are not split again; the getter joins with the new delimiter.
    QCOMPARE(h.postrider.Recipient(), QStringLiteral("a@example.org,b@example.org"));
    h.postrider.setRecipient(QStringLiteral("a@example.org;c@example.org"));
    // With ',' as the delimiter, the ';'-joined text is one address, and it is invalid.
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("Missing or Invalid Recipient E-mail Address")});
    // An empty delimiter is stored as empty rather than refused.
    h.postrider.setDelimiter(QString());
    QCOMPARE(h.postrider.Delimiter(), QString());
}

void TestComponent::priority()
{
    Harness h;
    h.postrider.setPriority(2);
    QCOMPARE(h.postrider.Priority(), 2);
    // Priority 2 maps to no text; of the values tried, 1 and 7 give "High", 5 "Low" and 3
    // "Normal".
    QCOMPARE(h.postrider.PriorityText(), QString());
    h.postrider.setPriority(1);
    QCOMPARE(h.postrider.PriorityText(), QStringLiteral("High"));
    h.postrider.setPriority(7);
    QCOMPARE(h.postrider.PriorityText(), QStringLiteral("High"));
    h.postrider.setPriority(5);
    QCOMPARE(h.postrider.PriorityText(), QStringLiteral("Low"));
    h.postrider.setPriority(3);
    QCOMPARE(h.postrider.PriorityText(), QStringLiteral("Normal"));
}

void TestComponent::message8Bit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("eightBit");
    QTest::newRow("ascii") << QStringLiteral("plain ~ text") << false;
    // DEL, code 127, counts as 8-bit here, though it is within 7-bit ASCII.
    QTest::newRow("del 127 counts") << QStringLiteral("x\x7fy") << true;
    QTest::newRow("umlaut") << QStringLiteral("Grüße") << true;
    QTest::newRow("euro") << QStringLiteral("5 €") << true;
    QTest::newRow("beyond the code page goes as UTF-8") << QStringLiteral("Ω") << true;
    QTest::newRow("C1 control") << QStringLiteral("x\u0080") << true;
}

void TestComponent::message8Bit()
{
    QFETCH(QString, text);
    QFETCH(bool, eightBit);
    Harness h;
    // An 8-bit message is set first, so the ASCII row shows that the flag is recomputed, and
    // cleared, on every set.
    h.postrider.setMessage(QStringLiteral("é"));
    h.postrider.setMessage(text);
    QCOMPARE(h.postrider.MessageHas8Bit(), eightBit);
}

void TestComponent::replyToAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("refused");
    QTest::newRow("ascii") << QStringLiteral("r@example.org") << false;
    // A domain beyond ASCII is accepted, while a local part beyond ASCII is refused.
    QTest::newRow("IDN domain goes as IDNA") << QStringLiteral("r@bücher.example") << false;
    QTest::newRow("local part beyond ASCII") << QStringLiteral("jürgen@example.org") << true;
    QTest::newRow("emoji") << QStringLiteral("😀@example.org") << true;
    // 250 letters plus "@x.org" make 256 characters.
    QTest::newRow("longer than 254 octets") << QString(250, u'r') + QStringLiteral("@x.org") << true;
}

// An address that a header cannot carry in 7-bit text is refused, not sent with "?" in it.
void TestComponent::replyToAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, refused);
    Harness h;
    h.postrider.setReplyToAddress(address);
    const QStringList refusal{QStringLiteral("Invalid Reply-To E-mail Address")};
    QCOMPARE(h.postrider.ErrorList(), refused ? refusal : QStringList());
    if (refused) {
        // Send reports it before any connection is tried.
        h.postrider.setFrom(QStringLiteral("a@example.org"));
        h.postrider.setRecipient(QStringLiteral("b@example.org"));
        h.postrider.Send();
        // Send's failure text is the list of messages, each ending in CR LF. No status was
        // reported, so no connection was tried.
        QCOMPARE(h.failures, QStringList{refusal.first() + QStringLiteral("\r\n")});
        QVERIFY(h.statuses.isEmpty());
    }
    // Setting the refused address again and then an empty one withdraws the refusal.
    h.postrider.setReplyToAddress(address);
    h.postrider.setReplyToAddress(QString());
    QVERIFY(h.postrider.ErrorList().isEmpty());
}

void TestComponent::trimmedTexts()
{
    Harness h;
    h.postrider.setFrom(QStringLiteral("  a@example.org "));
    QCOMPARE(h.postrider.from(), QStringLiteral("a@example.org"));
    h.postrider.setFromDisplayName(QStringLiteral(" Anna\t"));
    // Spaces are trimmed from both ends, as with From above, but the trailing tab is kept.
    QCOMPARE(h.postrider.FromDisplayName(), QStringLiteral("Anna\t"));
    h.postrider.setReplyToAddress(QStringLiteral(" r@example.org "));
    QCOMPARE(h.postrider.ReplyToAddress(), QStringLiteral("r@example.org"));
    h.postrider.setRecipientDisplayName(QStringLiteral(" Anna ; Bert"));
    // Spaces around each ';'-separated name are removed.
    QCOMPARE(h.postrider.RecipientDisplayName(), QStringLiteral("Anna;Bert"));
    QVERIFY(h.postrider.ErrorList().isEmpty());
}

void TestComponent::errorListOrderAndOnce()
{
    Harness h;
    // "x@host" is refused, so the Cc message is filed first. The expected order below shows that
    // the later Cc set moved it behind the Recipient message.
    h.postrider.setCcRecipient(QStringLiteral("x@host"));
    h.postrider.setRecipient(QStringLiteral("a@example.com;"));
    h.postrider.setCcRecipient(QStringLiteral("bad"));
    h.postrider.setBccRecipient(QStringLiteral("also bad"));
    // Setting a list again withdraws its message and files it anew, at the end.
    QCOMPARE(h.postrider.ErrorList(), (QStringList{QStringLiteral("Missing or Invalid Recipient E-mail Address"),
                                                   QStringLiteral("Invalid Cc: Recipient E-mail Address"),
                                                   QStringLiteral("Invalid Bcc: Recipient E-mail Address")}));
    // The validation sees the given text; the stored list is cleaned.
    h.postrider.setRecipient(QStringLiteral("a@example.com\r\n"));
    // CR and LF are stripped from the stored list, but the check ran on the raw text and still
    // filed its message.
    QCOMPARE(h.postrider.Recipient(), QStringLiteral("a@example.com"));
    QVERIFY(h.postrider.ErrorList().contains(QStringLiteral("Missing or Invalid Recipient E-mail Address")));
    // Mode 0 turns address checks off for later sets.
    h.postrider.setEmailAddressValidation(0);
    h.postrider.setBccRecipient(QStringLiteral("nonsense"));
    QVERIFY(!h.postrider.ErrorList().contains(QStringLiteral("Invalid Bcc: Recipient E-mail Address")));
}

void TestComponent::hostCheckSyntaxMode()
{
    Harness h;
    h.postrider.setSMTPHostValidation(1);
    // Mode 1 checks syntax only: an IP address is accepted, while the dotless "mailhost" is
    // refused and the host stays as it was.
    h.postrider.setSMTPHost(QStringLiteral("192.0.2.1"));
    h.postrider.setSMTPHost(QStringLiteral("mailhost"));
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("Invalid or Missing SMTP Host Name")});
    QCOMPARE(h.postrider.SMTPHost(), QStringLiteral("192.0.2.1"));
    // Leaving the mode withdraws the host message because a valid host is kept.
    h.postrider.setSMTPHostValidation(0);
    QVERIFY(h.postrider.ErrorList().isEmpty());

    // With an empty kept host the message stays after a mode change.
    Harness e;
    e.postrider.setSMTPHostValidation(1);
    e.postrider.setSMTPHost(QStringLiteral("mailhost"));
    e.postrider.setSMTPHostValidation(0);
    // Nothing valid is kept here, so the message survives the mode change until an empty host is
    // set.
    QCOMPARE(e.postrider.ErrorList(), QStringList{QStringLiteral("Invalid or Missing SMTP Host Name")});
    e.postrider.setSMTPHost(QString());
    QVERIFY(e.postrider.ErrorList().isEmpty());
    // Code-0 characters are removed before the check.
    e.postrider.setPOP3Host(QStringLiteral("pop\0.example.com"));
    // QStringLiteral takes its length from the literal, so the NUL really is in the text that is
    // set.
    QCOMPARE(e.postrider.POP3Host(), QStringLiteral("pop.example.com"));
}

void TestComponent::hostCheckResolveMode()
{
    Harness h;   // mode 3 by default: the name must resolve
    h.postrider.setSMTPHost(QStringLiteral("localhost"));
    QCOMPARE(h.postrider.SMTPHost(), QStringLiteral("localhost"));
    // Names under ".invalid" are reserved and never resolve.
    h.postrider.setSMTPHost(QStringLiteral("no-such-host.invalid"));
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("Invalid or Missing SMTP Host Name")});
    QCOMPARE(h.postrider.SMTPHost(), QStringLiteral("localhost"));
}

void TestComponent::hostCheckEchoMode()
{
    Harness h;
    QString address = QStringLiteral("127.0.0.1"), rtt, size;
    bool match = false;
    // Ping doubles as a probe of whether ICMP echo works here; without it, mode 2 cannot be
    // tested.
    if (!h.postrider.Ping(address, rtt, size, match))
        QSKIP("ICMP echo is not permitted for this user here");
    h.postrider.setSMTPHostValidation(2);
    h.postrider.setSMTPHost(QStringLiteral("127.0.0.1"));
    QVERIFY(h.postrider.ErrorList().isEmpty());
    // Nothing ever answers an echo to 0.0.0.1 (any routed address might, even TEST-NET).
    h.postrider.setSMTPHost(QStringLiteral("0.0.0.1"));
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("Invalid or Missing SMTP Host Name")});
    QCOMPARE(h.postrider.SMTPHost(), QStringLiteral("127.0.0.1"));
}

void TestComponent::pingOutputs()
{
    Harness h;
    QString address = QStringLiteral("localhost"), rtt = QStringLiteral("x"), size = QStringLiteral("y");
    bool match = false;
    if (!h.postrider.Ping(address, rtt, size, match))
        QSKIP("ICMP echo is not permitted for this user here");
    // Ping writes the resolved address back into its first argument and fills the round-trip time
    // and the size.
    QCOMPARE(address, QStringLiteral("127.0.0.1"));
    QCOMPARE(size, QStringLiteral("32 bytes"));
    QVERIFY(match);
    bool ok = false;
    QVERIFY(rtt.toInt(&ok) >= 0 && ok);

    // A name that does not resolve: false, and the outputs keep what the caller passed.
    QString unknown = QStringLiteral("no-such-host.invalid"), rtt2 = QStringLiteral("keep"), size2 = QStringLiteral("keep");
    bool match2 = true;
    QVERIFY(!h.postrider.Ping(unknown, rtt2, size2, match2));
    QCOMPARE(rtt2, QStringLiteral("keep"));
    QCOMPARE(size2, QStringLiteral("keep"));
    QVERIFY(match2);
}

void TestComponent::sendChecksReportAll()
{
    Harness h;
    // Send runs all its checks before failing and reports every message in one text: port, sender,
    // then recipient.
    h.postrider.setSMTPPort(0);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("Invalid Remote Port\r\nMissing or Invalid Sender E-mail Address\r\n"
                                                    "No Recipient E-mail Address Specified\r\n")});
    QVERIFY(h.statuses.isEmpty());
}

void TestComponent::failedSendEmptiesList()
{
    Harness h;
    h.postrider.setRecipient(QStringLiteral("broken"));
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    // After a failed Send the error list is empty, while the property keeps the refused text.
    QVERIFY(h.postrider.ErrorList().isEmpty());
    QCOMPARE(h.postrider.Recipient(), QStringLiteral("broken"));
}

void TestComponent::htmlNeedsMime()
{
    Harness h;
    h.postrider.setFrom(QStringLiteral("a@example.org"));
    h.postrider.setRecipient(QStringLiteral("b@example.org"));
    h.postrider.setAsHTML(true);
    // Encode type 1 combined with an HTML body is refused with a message of its own.
    h.postrider.setEncodeType(1);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("Sending HTML requires MIME encoding\r\n")});
}

void TestComponent::estimate()
{
    Harness h;
    clsPostrider &p = h.postrider;
    p.setFrom(QStringLiteral("me@example.org"));                     // 14
    p.setRecipient(QStringLiteral("a@example.org;bb@example.org"));  // 13, 14
    p.setRecipientDisplayName(QStringLiteral("Anna"));               // 4
    p.setBccRecipient(QStringLiteral("c@example.org"));              // 13
    p.setSubject(QStringLiteral("Hi"));
    p.setMessage(QStringLiteral("Body"));
    // 14+93 | to: 15+26 + 15+28+6 | names: 4+11 | bcc: 15+13 | from again 14 | subject+message 6 | MIME 64
    QCOMPARE(p.EstimateMessageSize(), qint64(107 + 41 + 49 + 15 + 28 + 14 + 6 + 64));
    p.setUseAuthentication(true);
    // 4 × 4 / 3 is 5 in integer arithmetic.
    p.setUsername(QStringLiteral("user"));      // 4*4/3 = 5
    // 6 × 4 / 3 = 8.
    p.setPassword(QStringLiteral("secret"));    // 8
    QCOMPARE(p.EstimateMessageSize(), qint64(107 + 41 + 49 + 15 + 28 + 14 + 6 + 64 + 25 + 14 + 5 + 8));

    // A body beyond ISO-8859-1 counts as it goes: 3000 Cyrillic letters are 6000 octets of
    // UTF-8, 18000 characters of quoted-printable, and a soft break ("=" CR LF) after each 12
    // letters but the last.
    const qint64 before = p.EstimateMessageSize();
    p.setMessage(QString(3000, QChar(0x416)));
    // Adding back the 4 characters of "Body" leaves just the size of the new body.
    const qint64 grown = p.EstimateMessageSize() - before + 4;   // "Body" was 4
    // Each letter takes 2 octets of UTF-8, and each octet is written as "=XX", so 3000 letters
    // give 18000 characters. The 250 lines of 12 letters need 249 soft breaks of 3 characters
    // each: 18000 + 747 = 18747.
    QCOMPARE(grown, qint64(18000 + 249 * 3));
}

// QTEST_GUILESS_MAIN supplies main() without a GUI application; the .moc include serves the
// Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestComponent)
#include "tst_component.moc"
