// Hostile servers: whatever a server does, a send ends in exactly one SendFailed within its
// time limits, memory stays bounded, and the component can send again afterwards. Hostile
// callers and local files: envelope addresses that would add parameters or commands, files
// swapped between Attachment and Send, and a settings file that is a link.

#include "component/addresslists.h"
#include "platform/settingsstore.h"
#include "support/harness.h"
#include "support/scriptedserver.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

namespace {

const QStringList kGood{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hello"),
                        QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
                        QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                        QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued"),
                        QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")};

// The good dialogue for a sender and its recipients, the message kept by "DATA".
QStringList dialogueFor(const QString &from, const QStringList &recipients)
{
    const QString domain = from.mid(from.indexOf(QLatin1Char('@')) + 1);
    QStringList s{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO ") + domain, QStringLiteral("S: 250 hello"),
                  QStringLiteral("C: MAIL FROM: <") + from + QLatin1Char('>'), QStringLiteral("S: 250 ok")};
    // Each recipient adds one RCPT and reply pair in list order, so the script expects the RCPT
    // lines in the order the list gives. An empty list, as connectChecksSender passes, goes
    // straight from MAIL FROM to DATA.
    for (const QString &r : recipients)
        s << QStringLiteral("C: RCPT TO: <") + r + QLatin1Char('>') << QStringLiteral("S: 250 ok");
    s << QStringLiteral("C: DATA") << QStringLiteral("S: 354 go") << QStringLiteral("DATA") << QStringLiteral("S: 250 queued")
      << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    return s;
}

// The lines of a message as on the wire, dot-stuffing undone.
QList<QByteArray> messageLines(const QByteArray &message)
{
    // Splitting on LF and then chopping a trailing CR accepts both CRLF and bare LF line ends. One
    // leading dot is removed, so "..x" becomes ".x", and the lone "." that ends the data becomes
    // an empty line.
    QList<QByteArray> lines = message.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith('.'))
            line.remove(0, 1);
    }
    return lines;
}

// The Base64 body of the part with this file name. *wellFormed: every line but the last
// holds 76 characters and "=" pads only the end, as a decoder that stops at the first pad
// needs it.
QByteArray base64Part(const QByteArray &message, const QByteArray &name, bool *wellFormed)
{
    *wellFormed = false;
    const QList<QByteArray> lines = messageLines(message);
    // The filename parameter must stand alone on a tab-indented header line, matched exactly. If
    // no line matches, indexOf gives -1 and the function returns empty with *wellFormed still
    // false.
    qsizetype i = lines.indexOf("\tfilename=\"" + name + '"');
    if (i < 0)
        return {};
    // Skips the rest of the part headers up to the blank line that ends them; the body starts on
    // the line after it.
    while (i < lines.size() && !lines.at(i).isEmpty())
        ++i;
    QByteArray text;
    bool shortSeen = false;
    bool ok = true;
    // The body runs to the next empty line or to the end of the message; each line is checked
    // before it is appended.
    for (++i; i < lines.size() && !lines.at(i).isEmpty(); ++i) {
        const QByteArray &line = lines.at(i);
        // A line fails if it follows a short line, is longer than 76 characters, or comes after
        // text that already holds '='. So lines of 76, 76 and 40 characters pass, while 76, 40, 76
        // fail at the third line, and padding is allowed only on the last line.
        ok = ok && !shortSeen && line.size() <= 76 && !text.contains('=');
        // Set after the check, so a short line condemns only the lines that follow it, never
        // itself.
        shortSeen = line.size() < 76;
        text += line;
    }
    *wellFormed = ok;
    return QByteArray::fromBase64(text);
}

// The content of the UUencode block "begin 600 name" ... "end". *wellFormed: every line but
// the last carries 45 bytes.
QByteArray uuPart(const QByteArray &message, const QByteArray &name, bool *wellFormed)
{
    *wellFormed = false;
    const QList<QByteArray> lines = messageLines(message);
    // The block must open with exactly mode 600 and this name; otherwise the result is empty and
    // not well formed.
    qsizetype i = lines.indexOf("begin 600 " + name);
    if (i < 0)
        return {};
    QByteArray out;
    bool shortSeen = false;
    bool ok = true;
    // Stops at "end". If no "end" line exists, i reaches lines.size() and the result is marked not
    // well formed.
    for (++i; i < lines.size() && lines.at(i) != "end"; ++i) {
        const QByteArray &line = lines.at(i);
        // An empty line inside the block ends the decoding with an empty result and *wellFormed
        // false.
        if (line.isEmpty())
            return {};
        // The first character holds the byte count: 'M' (77) gives 45. The & 63 mask maps '`' (96)
        // to 0, the same as a blank.
        const int n = (line.at(0) - 32) & 63;
        // The same rule as in base64Part: only the last line may be short, so a short line makes
        // every later line fail.
        ok = ok && !shortSeen;
        shortSeen = n < 45;
        // Characters past the end of a line count as 0, so a line that lacks its trailing padding
        // still decodes.
        auto v = [&](qsizetype k) { return k < line.size() ? (line.at(k) - 32) & 63 : 0; };
        QByteArray bytes;
        // Each four characters give three bytes, and the loop runs until at least n bytes exist.
        // For n = 5 it takes two groups and makes 6 bytes; left(n) then keeps 5.
        for (qsizetype k = 1; bytes.size() < n; k += 4) {
            bytes += char((v(k) << 2) | (v(k + 1) >> 4));
            bytes += char(((v(k + 1) & 15) << 4) | (v(k + 2) >> 2));
            bytes += char(((v(k + 2) & 3) << 6) | v(k + 3));
        }
        out += bytes.left(n);
    }
    *wellFormed = ok && i < lines.size();
    return out;
}

// Deterministic for a given seed. swappedAttachment writes the first file with seed 1 and any
// replacement with seed 2, so replaced content differs from the original.
QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char &c : b)
        c = char(rng.bounded(256));
    return b;
}

// True only if the open succeeds and every byte is written. Truncate lets a shorter content fully
// replace a longer one.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// readAll reads to the end of the data rather than trusting a reported size, which the /proc row
// depends on. A failed open gives an empty array.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestHostile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneFailureThenUsable_data();
    void oneFailureThenUsable();
    void statusTextsArePrintable();
    void envelopeAddresses_data();
    void envelopeAddresses();
    void lineBreakInsideAddress_data();
    void lineBreakInsideAddress();
    void connectChecksSender_data();
    void connectChecksSender();
    void swappedAttachment_data();
    void swappedAttachment();
    void settingsFileIsLink();
    void settingsFileNotOwnSingleFile_data();
    void settingsFileNotOwnSingleFile();
};

// Each row is a script for one hostile server; the second send in each row always uses kGood.
void TestHostile::oneFailureThenUsable_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("explanation");   // empty: any single failure

    // The server hangs up right after each of its replies.
    for (int step : {1, 3, 5, 7, 9}) {
        QStringList s = kGood.mid(0, step);
        s << QStringLiteral("CLOSE");
        QTest::newRow(qPrintable(QStringLiteral("closes after step %1").arg(step))) << s << QString();
    }
    QTest::newRow("closes before greeting") << QStringList{QStringLiteral("CLOSE")} << QString();
    QTest::newRow("354 then close") << (kGood.mid(0, 9) << QStringLiteral("CLOSE")) << QString();
    QTest::newRow("10 MB reply line") << QStringList{QStringLiteral("W: 220 ") + QString(10 * 1024 * 1024, QLatin1Char('a'))}
                                      << QStringLiteral("Reply from the server exceeds 65536 bytes\r\n");
    // 9000 continuation lines of 12 characters each come to 108000 bytes even without line ends.
    // That exceeds the 65536-byte limit that the expected explanation names.
    QStringList endless{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO example.org")};
    for (int i = 0; i < 9000; ++i)
        endless << QStringLiteral("S: 250-and more");
    QTest::newRow("endless multi-line reply") << endless << QStringLiteral("Reply from the server exceeds 65536 bytes\r\n");
    // The expected text carries its length, 12, explicitly because it contains a NUL, which would
    // otherwise end the literal.
    QTest::newRow("garbage with NUL") << QStringList{QStringLiteral("W: \\0\\x01\\xff\\x1b[31m\\r\\n")}
                                      << QString::fromLatin1("\0\x01\xff\x1b[31m\r\n\r\n", 12);
    // With the 1-second limits set in the test, a greeting sent too slowly must end in the
    // connect-timeout explanation.
    QTest::newRow("trickles the greeting") << QStringList{QStringLiteral("T: 220 slowly greeting you\\r\\n")}
                                           << QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");
    QTest::newRow("silent after DATA") << (kGood.mid(0, 9) << QStringLiteral("SILENT"))
                                       << QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");
}

// The inner scope destroys the hostile server before the good one starts, and the same Harness is
// reused with only the port changed. That shows the component can send again without being reset.
void TestHostile::oneFailureThenUsable()
{
    QFETCH(QStringList, script);
    QFETCH(QString, explanation);
    Harness h;
    {
        ScriptedServer bad(script);
        h.useServer(bad.port());
        // Both limits are 1, so the rows that trickle or fall silent finish quickly rather than
        // waiting for the usual limits.
        h.postrider.setConnectTimeout(1);
        h.postrider.setMessageTimeout(1);
        h.postrider.Send();
        QCOMPARE(h.failures.size(), 1);
        QCOMPARE(h.successes, 0);
        if (!explanation.isEmpty())
            QCOMPARE(h.failures.first(), explanation);
        // The failure arrives as exactly one failure report; the error list must stay empty.
        QVERIFY(h.postrider.ErrorList().isEmpty());
    }
    ScriptedServer good(kGood);
    h.postrider.setSMTPPort(good.port());
    h.postrider.Send();
    QVERIFY2(good.failure().isEmpty(), qPrintable(good.failure()));
    QCOMPARE(h.successes, 1);
    // Still 1 after the good send, so the first attempt reported no late second failure.
    QCOMPARE(h.failures.size(), 1);
}

// Host-name validation is off so that the hostile name is accepted as set. Every status text is
// then checked for length and control characters.
void TestHostile::statusTextsArePrintable()
{
    Harness h;
    h.postrider.setSMTPHostValidation(0);
    // CR, LF, an escape sequence and 1000 'x' characters; every status must still be shorter than
    // 400 characters.
    h.postrider.setSMTPHost(QStringLiteral("evil\r\nhost\x1b[2J") + QString(1000, QLatin1Char('x')));
    h.postrider.setSMTPPort(1);
    h.postrider.setFrom(QStringLiteral("a@example.org"));
    h.postrider.setRecipient(QStringLiteral("b@example.org"));
    h.postrider.setConnectTimeout(1);
    h.postrider.Send();
    QVERIFY(!h.statuses.isEmpty());
    for (const QString &s : std::as_const(h.statuses)) {
        QVERIFY(s.size() < 400);
        for (const QChar c : s)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(s));
    }
    // Control characters appear as backslash escapes, and the 'x' run follows them directly.
    QVERIFY(h.statuses.first().startsWith(QLatin1String("Connecting to SMTP Server (evil\\r\\nhost\\x1b[2Jxxx")));
    QCOMPARE(h.failures.size(), 1);
}

// The attack is the value of one address property; the wire shows whether it went out. A
// refused row never connects; a row at the RFC 5321 limits goes out unchanged.
void TestHostile::envelopeAddresses_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("validation");
    QTest::addColumn<QString>("explanation");   // empty: sent
    QTest::addColumn<QString>("wireLine");      // the envelope line it makes when sent

    const QString sender = QStringLiteral("Missing or Invalid Sender E-mail Address\r\n");
    const QString recipient = QStringLiteral("Missing or Invalid Recipient E-mail Address\r\n");
    const QString local64(64, QLatin1Char('a'));
    // 185 'd' characters plus ".org" make 189. Then 64 + "@" + 189 = 254 octets goes out, while 64
    // + "@d" + 189 = 255 is refused, as is a local part of 65.
    const QString domain189 = QString(185, QLatin1Char('d')) + QStringLiteral(".org");

    // A refused row expects exactly its explanation and no connection; a sent row expects its
    // envelope line among the client lines.
    QTest::newRow("from closes the path and adds SIZE and RET")
        << "from" << "x> SIZE=1 RET=HDRS <b@example.org" << 1 << sender << QString();
    QTest::newRow("recipient adds NOTIFY=NEVER")
        << "Recipient" << "x> NOTIFY=NEVER <you@example.net" << 1 << recipient << QString();
    QTest::newRow("cc adds NOTIFY, validation off")
        << "CcRecipient" << "c@example.net> NOTIFY=SUCCESS,FAILURE" << 0 << "Invalid Cc: Recipient E-mail Address\r\n"
        << QString();
    QTest::newRow("bcc adds a parameter without a blank, validation off")
        << "BccRecipient" << "b@example.net>NOTIFY=NEVER" << 0 << "Invalid Bcc: Recipient E-mail Address\r\n" << QString();
    QTest::newRow("blank in the local part passes validation, not the envelope")
        << "Recipient" << "x y@example.net" << 1 << recipient << QString();
    QTest::newRow("escape sequence, validation off") << "from" << "me\x1b[2J@example.org" << 0 << sender << QString();
    QTest::newRow("byte above 126") << "Recipient" << QString::fromLatin1("j\xf6rg@example.net") << 1 << recipient << QString();
    QTest::newRow("local part of 65 octets") << "from" << local64 + "a@example.org" << 1 << sender << QString();
    QTest::newRow("address of 255 octets") << "Recipient" << local64 + "@d" + domain189 << 1 << recipient << QString();
    QTest::newRow("local part of 64 octets goes out")
        << "from" << local64 + "@example.org" << 1 << QString() << "MAIL FROM: <" + local64 + "@example.org>";
    QTest::newRow("address of 254 octets goes out")
        << "Recipient" << local64 + "@" + domain189 << 1 << QString() << "RCPT TO: <" + local64 + "@" + domain189 + ">";
    // The leading tab and blank are trimmed, and the address goes out as a plain RCPT line.
    QTest::newRow("bcc after a tab goes out trimmed")
        << "BccRecipient" << "\t b@example.net" << 1 << QString() << "RCPT TO: <b@example.net>";
}

// The script is built from the component's own parsed lists, in the order To, Cc, then trimmed
// Bcc. A sent row therefore fails only if the wire differs from what the component holds.
void TestHostile::envelopeAddresses()
{
    QFETCH(QString, property);
    QFETCH(QString, address);
    QFETCH(int, validation);
    QFETCH(QString, explanation);
    QFETCH(QString, wireLine);

    Harness h;
    h.postrider.setEmailAddressValidation(validation);
    // The server is attached only after the script exists, so the port is set again once the
    // server has started.
    h.useServer(0);
    // QObject::setProperty returns false for a name that is not a declared property, so a misspelt
    // property column fails here.
    QVERIFY(h.postrider.setProperty(property.toLatin1().constData(), address));
    const QString delimiter = h.postrider.Delimiter();
    QStringList recipients = larkpost::SplitList(h.postrider.Recipient(), delimiter);
    recipients << larkpost::SplitList(h.postrider.CcRecipient(), delimiter);
    for (const QString &b : larkpost::SplitList(h.postrider.BccRecipient(), delimiter))
        recipients << b.trimmed();
    ScriptedServer server(dialogueFor(h.postrider.from(), recipients));
    h.postrider.setSMTPPort(server.port());
    h.postrider.Send();

    if (explanation.isEmpty()) {
        QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
        QCOMPARE(h.successes, 1);
        QVERIFY(server.clientLines().contains(wireLine));
    } else {
        QCOMPARE(h.failures, QStringList{explanation});
        QCOMPARE(h.successes, 0);
        QCOMPARE(server.connections(), 0);
    }
}

// A CR, LF or tab inside an address is kept by the list cleaning (only the ends are cleaned),
// so the address is refused as typed rather than joined into one nobody typed: each
// address below would be a sound one ("x@example.net") with the break taken out. Nothing
// reaches the server, whatever the address validation says.
void TestHostile::lineBreakInsideAddress_data()
{
    // One row for each list, break and validation setting: 4 × 4 × 2 = 32 rows, plus the list row
    // at the end.
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("validation");
    QTest::addColumn<QString>("explanation");

    const struct {
        const char *property;
        const char *message;
    } lists[] = {
        {"Recipient", "Missing or Invalid Recipient E-mail Address"},
        {"CcRecipient", "Invalid Cc: Recipient E-mail Address"},
        {"BccRecipient", "Invalid Bcc: Recipient E-mail Address"},
        {"from", "Missing or Invalid Sender E-mail Address"},
    };
    const struct {
        const char *name;
        const char *text;
    } breaks[] = {{"CR", "\r"}, {"LF", "\n"}, {"CR LF", "\r\n"}, {"TAB", "\t"}};
    for (const auto &list : lists) {
        const bool sender = qstrcmp(list.property, "from") == 0;
        for (const auto &br : breaks) {
            for (int validation : {1, 0}) {
                const QString address = (sender ? QStringLiteral("me@exam") : QStringLiteral("x@exam"))
                                        + QLatin1String(br.text) + (sender ? QStringLiteral("ple.org") : QStringLiteral("ple.net"));
                QTest::addRow("%s, %s, validation %d", list.property, br.name, validation)
                    << QString::fromLatin1(list.property) << address << validation
                    << QString::fromLatin1(list.message) + QStringLiteral("\r\n");
            }
        }
    }
    // In a list, after a sound address, and with a command after the break.
    QTest::newRow("second of two recipients, CR LF and a command")
        << "Recipient" << "you@example.net;x@example.net\r\nRSET" << 0
        << "Missing or Invalid Recipient E-mail Address\r\n";
}

// The server would accept the addresses with their breaks removed. Zero connections and no client
// lines therefore show the component refused them before connecting, rather than joining them.
void TestHostile::lineBreakInsideAddress()
{
    QFETCH(QString, property);
    QFETCH(QString, address);
    QFETCH(int, validation);
    QFETCH(QString, explanation);

    Harness h;
    h.postrider.setEmailAddressValidation(validation);
    h.useServer(0);
    QVERIFY(h.postrider.setProperty(property.toLatin1().constData(), address));
    // The cleaned list holds the address as it was typed.
    QCOMPARE(h.postrider.property(property.toLatin1().constData()).toString(), address);

    // A server that would take the message as the joined addresses make it.
    const auto joined = [](QString text) { return text.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')).remove(QLatin1Char('\t')); };
    const QString delimiter = h.postrider.Delimiter();
    QStringList recipients;
    for (const char *list : {"Recipient", "CcRecipient", "BccRecipient"})
        recipients << larkpost::SplitList(joined(h.postrider.property(list).toString()), delimiter);
    ScriptedServer server(dialogueFor(joined(h.postrider.from()), recipients));
    // Checked so that zero connections cannot come from a server that never listened.
    QVERIFY(server.listening());
    h.postrider.setSMTPPort(server.port());
    h.postrider.Send();

    QCOMPARE(h.failures, QStringList{explanation});
    QCOMPARE(h.successes, 0);
    QCOMPARE(server.connections(), 0);
    QCOMPARE(server.clientLines(), QStringList());
}

// Connect alone sends HELO with the sender's domain: the envelope rule holds there too.
void TestHostile::connectChecksSender_data()
{
    QTest::addColumn<QString>("from");

    QTest::newRow("CR LF adds a command after HELO") << "me@example.org\r\nMAIL FROM:<x@evil.example>";
    QTest::newRow("blank adds a HELO argument") << "me@example.org x";
    QTest::newRow("escape sequence") << "me@example.org\x1b[2J";
}

// The server script suits the clean sender with no recipients. Connect must still refuse the dirty
// sender before any connection.
void TestHostile::connectChecksSender()
{
    QFETCH(QString, from);
    ScriptedServer server(dialogueFor(QStringLiteral("me@example.org"), {}));
    Harness h;
    h.useServer(server.port());
    h.postrider.setEmailAddressValidation(0);
    h.postrider.setFrom(from);
    QVERIFY(!h.postrider.Connect());
    QCOMPARE(h.failures, QStringList{QStringLiteral("Missing or Invalid Sender E-mail Address\r\n")});
    QCOMPARE(server.connections(), 0);
}

// Attachment is set on a sound file, which is then changed or swapped before Send. The
// wire carries what the file holds when it is sent, in well-formed lines, or the send fails
// at once with the reason, and no message is completed.
void TestHostile::swappedAttachment_data()
{
    // A row with a reason expects an immediate failure naming it; an empty reason expects the
    // file's content at the time of sending.
    QTest::addColumn<QString>("attack");
    QTest::addColumn<int>("encodeType");
    QTest::addColumn<QString>("reason");   // empty: sent

    QTest::newRow("FIFO put in place of the file") << "fifo" << 0 << "not a regular file (a FIFO)";
    QTest::newRow("link to /dev/zero put in place, UUencode") << "device" << 1 << "not a regular file (a device)";
    QTest::newRow("/proc file that reports size 0") << "proc" << 0 << QString();
    QTest::newRow("/proc file that reports size 0, UUencode") << "proc" << 1 << QString();
    QTest::newRow("file shrank before Send") << "shrink" << 0 << QString();
    QTest::newRow("file shrank before Send, UUencode") << "shrink" << 1 << QString();
    QTest::newRow("file grew before Send") << "grow" << 0 << QString();
    QTest::newRow("file grew before Send, UUencode") << "grow" << 1 << QString();
    // Cut short after the first 11400-byte piece went out (the first Progress comes then).
    QTest::newRow("file truncated while it streams") << "truncate" << 0 << QString();
}

// Attachment is set on a 30000-byte file, and the attack is applied only after that, just before
// Send.
void TestHostile::swappedAttachment()
{
    QFETCH(QString, attack);
    QFETCH(int, encodeType);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("report.bin"));
    QVERIFY(writeFile(path, randomBytes(30000, 1)));

    QStringList script = dialogueFor(QStringLiteral("me@example.org"), {QStringLiteral("you@example.net")});
    // A failing row's server stops after "354 go" and stays silent, so no message can complete
    // there.
    if (!reason.isEmpty())
        script = script.mid(0, 9) << QStringLiteral("SILENT");   // up to "354 go"
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setEncodeType(encodeType);
    // This file reports size 0 yet has content, so a send that trusted the reported size would
    // send nothing.
    if (attack == QLatin1String("proc"))
        path = QStringLiteral("/proc/self/cmdline");
    h.postrider.setAttachment(path);
    QVERIFY(h.postrider.ErrorList().isEmpty());

    QByteArray expected;
    if (attack == QLatin1String("fifo")) {
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (attack == QLatin1String("device")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (attack == QLatin1String("proc")) {
        expected = readFile(path);   // read to its end, whatever size it reports
        QVERIFY(!expected.isEmpty());
        QCOMPARE(QFileInfo(path).size(), 0);
    } else if (attack == QLatin1String("truncate")) {
        // Expected is the first 15000 bytes of the original. The Progress handler truncates the
        // file to 15000 bytes once it is larger, after the first piece has already gone out.
        expected = readFile(path).left(15000);
        QObject::connect(&h.postrider, &clsPostrider::Progress, &h.postrider, [path] {
            QFile f(path);
            if (f.size() > 15000)
                f.resize(15000);
        });
    } else {
        // The replacement is 5000 bytes for shrink and 40000 for grow, against the original 30000,
        // and uses seed 2, so stale sizes and stale content both show.
        expected = randomBytes(attack == QLatin1String("shrink") ? 5000 : 40000, 2);
        QVERIFY(writeFile(path, expected));
    }
    h.postrider.Send();

    if (!reason.isEmpty()) {
        // The reason is expected inside a fixed message that names the path, ending in CRLF.
        QCOMPARE(h.failures, QStringList{QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + reason + QStringLiteral("\r\n")});
        QCOMPARE(h.successes, 0);
        QVERIFY(server.messages().isEmpty());
        return;
    }
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.failures, QStringList{});
    QCOMPARE(h.successes, 1);
    // The part is found by file name only, so the /proc row looks for "cmdline".
    const QByteArray name = QFileInfo(path).fileName().toLatin1();
    bool wellFormed = false;
    const QByteArray sent = encodeType == 0 ? base64Part(server.messages().value(0), name, &wellFormed)
                                            : uuPart(server.messages().value(0), name, &wellFormed);
    QVERIFY(wellFormed);
    // Sizes are compared first so a truncated or padded send reports its length, not a long byte
    // dump.
    QCOMPARE(sent.size(), expected.size());
    QCOMPARE(sent, expected);
}

// A settings file that is a link to another file: that file keeps its text and mode, the
// link stays, and the component says why nothing was saved.
void TestHostile::settingsFileIsLink()
{
    // The target lives in its own temporary directory with mode 0644, so any write or chmod
    // through the link would show.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("precious.txt"));
    QVERIFY(writeFile(target, "precious\n"));
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);

    Harness h;
    const QString settings = larkpost::StoredSettingsPath();
    QVERIFY(QDir().mkpath(QFileInfo(settings).absolutePath()));
    QVERIFY(QFile::link(target, settings));

    // Each of the two setters tries to save, and each must report the same refusal.
    h.postrider.setPersistentSettings(true);
    h.postrider.setSMTPPort(2525);

    const QString refused = QStringLiteral("Settings not saved: ") + settings
                            + QStringLiteral(" is a symbolic link or not a regular file");
    QCOMPARE(h.statuses, (QStringList{refused, refused}));
    QCOMPARE(readFile(target), QByteArray("precious\n"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    // Only the permission bits are compared; the file-type bits are masked off.
    QCOMPARE(st.st_mode & 07777, mode_t(0644));
    QVERIFY(QFileInfo(settings).isSymLink());
}

// A settings file with a second name (a hard link) or of another user's: a component reads
// none of its values, and refuses to save into it, saying so.
void TestHostile::settingsFileNotOwnSingleFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("hard link") << "hardlink";
    QTest::newRow("another user's file") << "foreign";
}

// A fresh component is built only after the file is in place, so reading at construction is tested
// as well as saving.
void TestHostile::settingsFileNotOwnSingleFile()
{
    QFETCH(QString, kind);
    // Giving a file to uid 65534 needs root; the hard-link row runs for any user.
    if (kind == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    larkpost::test::IsolatedConfig config;
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString settings = larkpost::StoredSettingsPath();
    QVERIFY(QDir().mkpath(QFileInfo(settings).absolutePath()));
    const QByteArray stored = "[Settings]\nPersistentSettings=-1\nFrom=mallory@example.org\nRemoteHost=mx.example.org\n";
    QVERIFY(writeFile(settings, stored));
    const QByteArray native = QFile::encodeName(settings);
    QCOMPARE(::chmod(native.constData(), 0644), 0);
    // The second name raises the file's link count to 2; the file itself is the same.
    if (kind == QLatin1String("hardlink"))
        QCOMPARE(::link(native.constData(), QFile::encodeName(elsewhere.filePath(QStringLiteral("other"))).constData()), 0);
    else
        QCOMPARE(::chown(native.constData(), 65534, 65534), 0);

    clsPostrider postrider;
    QStringList statuses;
    QObject::connect(&postrider, &clsPostrider::Status, [&](const QString &s) { statuses.append(s); });
    // The file stores -1 for PersistentSettings plus a sender and host, yet every value read back
    // is a default, so nothing was taken from it.
    QCOMPARE(postrider.PersistentSettings(), false);
    QCOMPARE(postrider.from(), QString());
    QCOMPARE(postrider.SMTPHost(), QString());

    postrider.setPersistentSettings(true);
    postrider.setSMTPPort(2525);
    // The component names the file and the store's reason.
    const QString why = kind == QLatin1String("hardlink") ? QStringLiteral("is a hard link") : QStringLiteral("is owned by another user");
    // One status for each of the two setters, both naming the file and the reason.
    QCOMPARE(statuses, QStringList(2, QStringLiteral("Settings not saved: ") + settings + QLatin1Char(' ') + why));
    QCOMPARE(readFile(settings), stored);
    struct stat st {};
    QCOMPARE(::stat(native.constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0644));
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
