// Sends that involve more than the plain dialogue: attachments in both framings, embedded
// pictures, files that fail while streaming, progress, and a host found through MX.

#include "component/clsPostrider_p.h"
#include "resolver/mxquery.h"
#include "resolver/nameservices.h"
#include "support/fakedns.h"
#include "support/harness.h"
#include "support/scriptedserver.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

namespace {

// Builds the script for a ScriptedServer: "S:" entries are replies the server sends, "C:" entries
// are the exact client lines it expects, and the bare "DATA" entry is where the message text is
// taken in, which is what server.messages() later returns.
QStringList dialogue(bool quit = true)
{
    QStringList s{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hello"),
                  QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
                  QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                  QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued")};
    // Passing false drops QUIT and its reply, so a caller can cut the script at any step and add
    // its own ending, such as CLOSE, NOREAD or SILENT.
    if (quit)
        s << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    return s;
}

// Returns an empty string when the file cannot be created, and attachmentNamesAreSafe uses that to
// skip. The QFile closes the file when it goes out of scope, so the content is on disk before the
// path is returned.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(content);
    return path;
}

// The generator is seeded, so the same size and seed always give the same bytes and a failing row
// can be repeated. Each byte is drawn from the full range 0 to 255.
QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char &c : b)
        c = char(rng.bounded(256));
    return b;
}

// Decodes the UUencode block of name out of raw message text (lines are still dot-stuffed).
QByteArray uudecode(const QByteArray &message, const QByteArray &name, bool *found)
{
    *found = false;
    // The message is split on LF alone; each piece then has its trailing CR chopped, which handles
    // CR LF line ends.
    const QList<QByteArray> lines = message.split('\n');
    QByteArray out;
    bool in = false;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Undoes SMTP dot-stuffing by dropping one leading dot, so a data line sent as "..x" is
        // decoded as ".x".
        if (line.startsWith('.'))
            line.remove(0, 1);
        // Lines are skipped until one equals "begin 600 " followed by the name exactly. found only
        // becomes true when an "end" line follows, so a block without "end" returns its partial
        // bytes with found still false.
        if (!in) {
            in = line == "begin 600 " + name;
            continue;
        }
        if (line == "end") {
            *found = true;
            return out;
        }
        // The first character holds the byte count of the line as (character - 32) masked to 6
        // bits, so a backtick also means 0. For example '.' is 46, and 46 - 32 gives 14, which is
        // the count uuencodeBlocks relies on.
        const int n = (line.at(0) - 32) & 63;
        QByteArray bytes;
        // The condition reduces to i < line.size(). Each pass takes four characters and makes
        // three bytes, and it stops once n bytes are decoded.
        for (qsizetype i = 1; i + 3 < line.size() + 3 && bytes.size() < n; i += 4) {
            // A position past the end of the line counts as 0, so a line whose trailing characters
            // were cut off still decodes its last group.
            auto v = [&](qsizetype k) { return k < line.size() ? ((line.at(k) - 32) & 63) : 0; };
            const int a = v(i), b = v(i + 1), c = v(i + 2), d = v(i + 3);
            // The three 8-bit bytes are rebuilt from the four 6-bit values a, b, c and d: a plus
            // the top 2 bits of b, then the low 4 bits of b plus the top 4 of c, then the low 2
            // bits of c plus d.
            bytes += char((a << 2) | (b >> 4));
            bytes += char(((b & 15) << 4) | (c >> 2));
            bytes += char(((c & 3) << 6) | d);
        }
        // The last group can make up to two padding bytes past the count, and left(n) drops them.
        // For example, 14 bytes need 5 groups, which make 15 bytes, and left(14) keeps the first
        // 14.
        out += bytes.left(n);
    }
    return out;
}

} // namespace

class TestSendFeatures : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mimeAttachmentLayout();
    void base64Sizes_data();
    void base64Sizes();
    void uuencodeBlocks();
    void embeddedPicture();
    void attachmentNamesAreSafe();
    void fileVanishesBeforeSend();
    void serverClosesWhileStreaming();
    void serverStopsReading();
    void missingFileStopsChecking();
    void hugeFileEstimate();
    void progressIsMonotonic();
    void sendsToMailExchanger();
};

// Checks the exact MIME layout of a message with one text attachment, from the multipart header
// down to the closing boundary.
void TestSendFeatures::mimeAttachmentLayout()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("notes.txt"), "hello");
    ScriptedServer server(dialogue());
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    QCOMPARE(h.postrider.AttachmentCount(), 1);
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.successes, 1);
    QVERIFY(h.statuses.contains(QStringLiteral("Sending Attachment, notes.txt...")));
    const QString m = QString::fromLatin1(server.messages().value(0));
    // The boundary is the fixed prefix followed by two 8-digit uppercase hex groups joined by a
    // dot. It is captured here so the expected tail can be built with the real value.
    const QRegularExpression boundaryRx(QStringLiteral("\tboundary=\"(----_=_NextPart_000_[0-9A-F]{8}\\.[0-9A-F]{8})\""));
    const QString boundary = boundaryRx.match(m).captured(1);
    QVERIFY(!boundary.isEmpty());
    // "aGVsbG8=" is the Base64 of the five-byte file content "hello". Five bytes need two full
    // 3-byte groups' worth of output minus one byte, so the 8 characters end with one "=".
    const QString expectedTail =
        QStringLiteral("Content-Type: multipart/mixed;\r\n\tboundary=\"") + boundary
        + QStringLiteral("\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--") + boundary
        + QStringLiteral("\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                         "Body line\r\n\r\n--")
        + boundary
        + QStringLiteral("\r\nContent-Type: text/plain;\r\n\tname=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment;\r\n\tfilename=\"notes.txt\"\r\n\r\naGVsbG8=\r\n\r\n--")
        + boundary + QStringLiteral("--\r\n");
    // Only the tail is compared because Message-ID and Date differ on each run.
    QVERIFY2(m.endsWith(expectedTail), qPrintable(m));
    // MIME-Version must sit directly before the multipart Content-Type line.
    QVERIFY(m.contains(QLatin1String("\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;")));
}

void TestSendFeatures::base64Sizes_data()
{
    QTest::addColumn<int>("size");
    for (int n : {1, 56, 57, 58, 11400, 11401, 300000})
        QTest::newRow(qPrintable(QString::number(n) + QStringLiteral(" bytes"))) << n;
}

void TestSendFeatures::base64Sizes()
{
    QFETCH(int, size);
    QTemporaryDir dir;
    // Using the size as the seed gives each row different, repeatable content.
    const QByteArray content = randomBytes(size, quint32(size));
    const QString path = writeFile(dir, QStringLiteral("data.bin"), content);
    ScriptedServer server(dialogue());
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    const QByteArray m = server.messages().value(0);
    // 23 is the length of the searched text: filename="data.bin" is 19 characters and the blank
    // line adds 4, so start points at the first Base64 character.
    const qsizetype start = m.indexOf("filename=\"data.bin\"\r\n\r\n") + 23;
    // The Base64 ends at the blank line that comes before the next boundary marker.
    const qsizetype end = m.indexOf("\r\n\r\n--", start);
    const QByteArray b64 = m.mid(start, end - start);
    for (const QByteArray &line : b64.split('\n')) {
        // The CR is removed before the length check, so the 76-character limit applies to the text
        // of each line only.
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        QVERIFY(l.size() <= 76);
    }
    // After the CR LF breaks are removed, decoding must give back every byte of the file.
    QCOMPARE(QByteArray::fromBase64(QByteArray(b64).replace("\r\n", "")), content);
}

void TestSendFeatures::uuencodeBlocks()
{
    QTemporaryDir dir;
    // 14 bytes: the length character is "." and the line must be stuffed on the wire.
    const QByteArray a = randomBytes(14, 1);
    // 120 full lines of 45 bytes and one final partial line of 14 bytes, so both a full-length
    // line and a dot-led short line are checked in the same message.
    const QByteArray b = randomBytes(45 * 120 + 14, 2);
    const QString pa = writeFile(dir, QStringLiteral("a.bin"), a);
    const QString pb = writeFile(dir, QStringLiteral("b.bin"), b);
    ScriptedServer server(dialogue());
    Harness h;
    h.useServer(server.port());
    // In this test, encode type 1 gives the UUencode framing: the checks below show it sends no
    // MIME headers at all.
    h.postrider.setEncodeType(1);
    // Several attachments are given as one string with paths separated by ';'.
    h.postrider.setAttachment(pa + QLatin1Char(';') + pb);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    const QByteArray m = server.messages().value(0);
    QVERIFY(!m.contains("MIME-Version"));
    QVERIFY(!m.contains("Content-"));
    // The body line and a blank line come before the first block. The "..", directly after "begin
    // 600 a.bin", is the stuffed '.' length character of the 14-byte line.
    QVERIFY(m.contains("\r\nBody line\r\n\r\nbegin 600 a.bin\r\n..") );
    bool found = false;
    // found is passed again for the second block; uudecode clears it first, so a stale true cannot
    // leak from the first call.
    QCOMPARE(uudecode(m, "a.bin", &found), a);
    QVERIFY(found);
    QCOMPARE(uudecode(m, "b.bin", &found), b);
    QVERIFY(found);
    QVERIFY(m.endsWith("end\r\n"));
}

// In an HTML message, an attachment named by an img src becomes an embedded part. Only the src
// attribute is rewritten to a cid: reference, and the same name in plain text is left as it is.
void TestSendFeatures::embeddedPicture()
{
    QTemporaryDir dir;
    const QString logo = writeFile(dir, QStringLiteral("logo.gif"), "GIF89a....");
    const QString other = writeFile(dir, QStringLiteral("other.pdf"), "%PDF");
    ScriptedServer server(dialogue());
    Harness h;
    h.useServer(server.port());
    h.postrider.setAsHTML(true);
    h.postrider.setMessage(QStringLiteral("<p>logo.gif</p><img src=\"/some/dir/logo.gif\">"));
    h.postrider.setAttachment(logo + QLatin1Char(';') + other);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    const QByteArray m = server.messages().value(0);
    QVERIFY(m.contains("Content-Type: multipart/related;"));
    QVERIFY(m.contains("<p>logo.gif</p><img src=\"cid:logo.gif@embedded\">"));
    // The picture gets exactly one Content-ID, and other.pdf, which no img names, stays an
    // ordinary attachment without one.
    QCOMPARE(m.count("Content-ID: <logo.gif@embedded>"), 1);
    QVERIFY(!m.contains("Content-ID: <other.pdf@embedded>"));
    QVERIFY(m.contains("Content-Type: image/gif;"));
    QVERIFY(h.statuses.contains(QStringLiteral("Sending Embedded File, logo.gif...")));
    QVERIFY(h.statuses.contains(QStringLiteral("Sending Attachment, other.pdf...")));
}

void TestSendFeatures::attachmentNamesAreSafe()
{
    QTemporaryDir dir;
    // The name holds a double quote, a CR and an LF, the characters that could break or split a
    // quoted header parameter.
    const QString path = writeFile(dir, QStringLiteral("we\"ird na\rme\n.txt"), "x");
    if (path.isEmpty())
        QSKIP("file system refuses the name");
    ScriptedServer server(dialogue());
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    const QByteArray m = server.messages().value(0);
    // In both name and filename, the quote is escaped with a backslash and the CR and the LF each
    // become one space.
    QVERIFY2(m.contains("\tname=\"we\\\"ird na me .txt\"\r\n"), m.constData());
    QVERIFY(m.contains("\tfilename=\"we\\\"ird na me .txt\"\r\n"));
}

void TestSendFeatures::fileVanishesBeforeSend()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("gone.bin"), "abc");
    // Dropping QUIT and then removing the last two entries leaves the script ending at "S: 354
    // go", followed by SILENT.
    QStringList script = dialogue(false);
    script.removeLast();
    script.removeLast();
    script << QStringLiteral("SILENT");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    // The file is deleted after setAttachment has accepted it, so only the read during Send can
    // find it missing.
    QVERIFY(QFile::remove(path));
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    QVERIFY2(h.failures.first().contains(QLatin1String("No such file"), Qt::CaseInsensitive), qPrintable(h.failures.first()));
    QCOMPARE(h.successes, 0);
    // After the failure the harness socket is back in state 0.
    QCOMPARE(h.socket.State(), 0);
}

void TestSendFeatures::serverClosesWhileStreaming()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("big.bin"), randomBytes(4 * 1024 * 1024, 3));
    // The first 9 entries run through "S: 354 go", so the server closes while the 4 MiB attachment
    // is being streamed. Exactly one failure and no success must be reported.
    QStringList script = dialogue(false).mid(0, 9);
    script << QStringLiteral("CLOSE");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    QCOMPARE(h.successes, 0);
}

void TestSendFeatures::serverStopsReading()
{
    // A server that accepts the data but never reads: the sender must give up after the
    // message timeout instead of buffering the whole file.
    QTemporaryDir dir;
    // 64 MiB is written so that a sender with no limit would keep buffering. NOREAD makes the
    // server stop reading after 354.
    const QString path = writeFile(dir, QStringLiteral("big.bin"), randomBytes(64 * 1024 * 1024, 4));
    QStringList script = dialogue(false).mid(0, 9);
    script << QStringLiteral("NOREAD");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    // A 2-second message timeout keeps the test short. The failure must be exactly the timeout
    // text and nothing else.
    h.postrider.setMessageTimeout(2);
    h.postrider.setAttachment(path);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n")});
    // Once the sender gives up, the harness socket holds no bytes still waiting to be written.
    QVERIFY(h.socket.bytesQueued() == 0);
}

void TestSendFeatures::missingFileStopsChecking()
{
    QTemporaryDir dir;
    const QString b = writeFile(dir, QStringLiteral("b.txt"), "bbb");
    Harness h;
    // The first path does not exist and the second does. Both are counted, but the checking stops
    // at the missing file, so b.txt is neither sized nor named.
    h.postrider.setAttachment(dir.filePath(QStringLiteral("a.txt")) + QLatin1Char(';') + b);
    QCOMPARE(h.postrider.AttachmentCount(), 2);
    QCOMPARE(h.postrider.AttachmentTotalSize(), 0);
    QCOMPARE(h.postrider.AttachmentNames(), (QStringList{QString(), QString()}));
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("The file you tried to attach does not exist")});
    // An empty attachment string clears both the list and the error list.
    h.postrider.setAttachment(QString());
    QCOMPARE(h.postrider.AttachmentCount(), 0);
    QVERIFY(h.postrider.ErrorList().isEmpty());
    // A directory is rejected with the same message as a missing file.
    h.postrider.setAttachment(dir.path());   // a folder is not a file
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("The file you tried to attach does not exist")});
}

void TestSendFeatures::hugeFileEstimate()
{
    // A sparse file of 3 GiB: sizes and the estimate are 64-bit.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.bin"));
    // ftruncate on a new file sets its size without writing data, so 3 GiB is made without using 3
    // GiB of disk where the file system supports holes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(fd >= 0);
    const bool sized = ::ftruncate(fd, off_t(3) * 1024 * 1024 * 1024) == 0;
    ::close(fd);
    if (!sized)
        QSKIP("cannot make a sparse file here");
    Harness h;
    // Port 1 is set but nothing is sent; only the size figures are read.
    h.useServer(1);
    h.postrider.setAttachment(path);
    QCOMPARE(h.postrider.AttachmentTotalSize(), qint64(3) * 1024 * 1024 * 1024);
    const qint64 estimate = h.postrider.EstimateMessageSize();
    // Base64 alone turns 3 GiB into 4 GiB, and 76-character lines with CR LF add about 2.6 percent
    // more, about 4.1 GiB in all. The bounds accept that while still catching a 32-bit overflow.
    QVERIFY(estimate > qint64(4) * 1024 * 1024 * 1024);
    QVERIFY(estimate < qint64(5) * 1024 * 1024 * 1024);
}

void TestSendFeatures::progressIsMonotonic()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("p.bin"), randomBytes(2 * 1024 * 1024, 5));
    ScriptedServer server(dialogue());
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    // A 2 MiB attachment must give several progress steps. Each value may repeat but never drop,
    // and the last one is 100.
    QVERIFY(h.progress.size() > 3);
    for (qsizetype i = 1; i < h.progress.size(); ++i)
        QVERIFY2(h.progress.at(i) >= h.progress.at(i - 1), qPrintable(QString::number(h.progress.at(i))));
    QCOMPARE(h.progress.last(), 100);
}

void TestSendFeatures::sendsToMailExchanger()
{
    using namespace larkpost::test;
    // Every query gets the same MX answer. Preference 10 on localhost beats 20 on mx2.invalid even
    // though it is listed second, so the lower value must win.
    FakeDns dns([](const QByteArray &query) {
        return QList<FakeDns::Datagram>{{MxReply(query, {{20, "mx2.invalid"}, {10, "localhost"}}), FakeDns::From::Server}};
    });
    QString why;
    // The test is skipped with the reason given when the fake DNS server cannot start.
    if (!dns.start(&why))
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    // The resolv.conf names the fake server and a domain line. The assertion below shows that the
    // name asked is this domain, example.test, and not the recipient's domain.
    const QString conf = writeFile(dir, QStringLiteral("resolv.conf"),
                                   "nameserver " + dns.endpoint().address.toLatin1() + "\ndomain example.test\n");
    // Only this component's name services ask the fake server.
    larkpost::modMXQuery::QueryOptions options;
    options.resolvConfPath = conf;
    options.port = dns.endpoint().port;

    // The server listens on every address so that a connection to the name localhost reaches it.
    ScriptedServer server(dialogue(), QHostAddress::Any);
    Harness h;
    // The name services are swapped in through the private class, so only this component's lookups
    // use the fake server and the options above.
    clsPostriderPrivate::get(&h.postrider)->setNameServices(std::make_shared<larkpost::NameServices>(options));
    h.useServer(server.port());
    // An empty SMTP host is what makes the send start with the MX query, as the first status
    // shows.
    h.postrider.setSMTPHost(QString());
    h.postrider.Send();

    QCOMPARE(dns.askedNames(), QStringList{QStringLiteral("example.test")});
    QCOMPARE(h.statuses.value(0), QStringLiteral("Performing MX Query"));
    QCOMPARE(h.statuses.value(1), QStringLiteral("Connecting to SMTP Server (localhost)..."));
    QCOMPARE(h.successes, 1);
    // After the send, SMTPHost holds the exchanger that was chosen.
    QCOMPARE(h.postrider.SMTPHost(), QStringLiteral("localhost"));
}

QTEST_GUILESS_MAIN(TestSendFeatures)
#include "tst_sendfeatures.moc"
