// The DNS question builder and the reply reader, fed with hand-made and hostile bytes.

#include "resolver/dnsmessage.h"

#include <QtTest>

#include <memory>

using namespace larkpost::dns;

namespace {

// Writes the value big-endian, high byte first, the byte order of DNS fields: 0x1234 becomes 12
// 34.
QByteArray u16(quint16 v)
{
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    return QByteArray(bytes, 2);
}

// A name in uncompressed label form, with its root byte.
QByteArray wireName(const QByteArray &dotted) { return EncodeDnsName(dotted) + '\0'; }

// A compression pointer sets the top two bits of a 16-bit word and keeps a 14-bit offset:
// pointer(12) gives C0 0C.
QByteArray pointer(quint16 offset) { return u16(static_cast<quint16>(0xC000 | offset)); }

// One resource record: owner name, type, class IN, a fixed TTL, the data length taken from
// `rdata`, then the data itself.
QByteArray record(const QByteArray &owner, quint16 type, const QByteArray &rdata)
{
    return owner + u16(type) + u16(ClassIN) + QByteArray("\x00\x00\x0E\x10", 4) // TTL 3600
        + u16(static_cast<quint16>(rdata.size())) + rdata;
}

// MX data is the 16-bit preference followed by the exchange name in whatever form the caller
// built.
QByteArray mx(quint16 preference, const QByteArray &exchange) { return u16(preference) + exchange; }

// A response to one MX question for example.com (the question name sits at offset 12).
QByteArray reply(quint16 answers, const QByteArray &records)
{
    // The 12-byte header is followed by the question, so its name runs from 12 to 25 and its type
    // and class end at 29, where the first answer record starts.
    return u16(0x1234)                              // ID
        + QByteArray("\x81\x80", 2)                 // response, RD, RA, no error
        + u16(1) + u16(answers) + u16(0) + u16(0)   // QD, AN, NS, AR
        + wireName("example.com") + u16(TypeMX) + u16(ClassIN)
        + records;
}

// An owner name that points back at the question name, as servers compress it.
const QByteArray kOwner = pointer(12);

// Preferences 20, 10, 10 behind a CNAME: exercises pointers, skipping and ties.
QByteArray sampleReply()
{
    // Four answers: the CNAME (type 5) must be skipped, and each exchange ends in a pointer to
    // "example.com". The two preference-10 records tie, and the earlier mx1 is the one expected.
    return reply(4, record(kOwner, 5, wireName("alias.example.net"))
                        + record(kOwner, TypeMX, mx(20, QByteArray("\x03mx2", 4) + pointer(12)))
                        + record(kOwner, TypeMX, mx(10, QByteArray("\x03mx1", 4) + pointer(12)))
                        + record(kOwner, TypeMX, mx(10, QByteArray("\x03mx3", 4) + pointer(12))));
}

} // namespace

class tst_DnsMessage : public QObject {
    Q_OBJECT

private slots:
    void encodeName_data();
    void encodeName();
    void mxQuery_data();
    void mxQuery();
    void readName_data();
    void readName();
    void parseAnswers_data();
    void parseAnswers();
    void hostName_data();
    void hostName();
    void everyTruncationFails();
    void corruptedBytesNeverReadOutside();
};

void tst_DnsMessage::encodeName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("expected");
    // EncodeDnsName writes length-prefixed labels without the closing root byte; wireName appends
    // that byte.
    QTest::newRow("two labels") << QByteArray("example.com") << QByteArray("\x07" "example" "\x03" "com");
    QTest::newRow("one label") << QByteArray("localhost") << QByteArray("\x09" "localhost");
    // empty labels are written literally; the query builder refuses such names
    QTest::newRow("doubled dot") << QByteArray("a..b") << QByteArray("\x01" "a" "\x00" "\x01" "b", 5);
    // A trailing dot ends the output with a zero-length label.
    QTest::newRow("trailing dot") << QByteArray("a.") << QByteArray("\x01" "a" "\x00", 3);
}

void tst_DnsMessage::encodeName()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);
    QCOMPARE(EncodeDnsName(name), expected);
}

void tst_DnsMessage::mxQuery_data()
{
    QTest::addColumn<QByteArray>("domain");
    QTest::addColumn<quint16>("id");
    QTest::addColumn<QByteArray>("expected"); // empty: refused

    const QByteArray exampleCom = QByteArray("\x01\x00" "\x00\x01" "\x00\x00" "\x00\x00" "\x00\x00", 10) // flags, counts
        + QByteArray("\x07" "example" "\x03" "com" "\x00", 13)
        + QByteArray("\x00\x0F" "\x00\x01", 4); // MX, IN
    // The query is the ID followed by fixed header words, the encoded name with its root byte,
    // then type MX and class IN: 2 + 10 + 13 + 4 = 29 bytes.
    QTest::newRow("example.com") << QByteArray("example.com") << quint16(0x11DF)
                                 << QByteArray("\x11\xDF", 2) + exampleCom;
    QTest::newRow("other id") << QByteArray("example.com") << quint16(0xBEEF)
                              << QByteArray("\xBE\xEF", 2) + exampleCom;
    // A final root dot is dropped before encoding, so the bytes match the plain name.
    QTest::newRow("root dot dropped") << QByteArray("example.com.") << quint16(0x11DF)
                                      << QByteArray("\x11\xDF", 2) + exampleCom;
    // 63 bytes is the largest label the length byte allows; 64 is refused in the next row.
    QTest::newRow("63-byte label") << QByteArray(63, 'a') + ".com" << quint16(1)
                                   << u16(1) + QByteArray("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)
                                          + char(63) + QByteArray(63, 'a') + QByteArray("\x03" "com" "\x00", 5)
                                          + u16(TypeMX) + u16(ClassIN);
    // A refused name yields an empty array rather than a partial query.
    QTest::newRow("64-byte label") << QByteArray(64, 'a') + ".com" << quint16(1) << QByteArray();
    QTest::newRow("doubled dot") << QByteArray("a..example.com") << quint16(1) << QByteArray();
    QTest::newRow("leading dot") << QByteArray(".example.com") << quint16(1) << QByteArray();
    QTest::newRow("empty") << QByteArray() << quint16(1) << QByteArray();
    // 4 x (1 + 63) + root = 257 bytes, over the 255 limit
    const QByteArray label63(63, 'b');
    QTest::newRow("name over 255 bytes") << label63 + '.' + label63 + '.' + label63 + '.' + label63
                                         << quint16(1) << QByteArray();
}

void tst_DnsMessage::mxQuery()
{
    QFETCH(QByteArray, domain);
    QFETCH(quint16, id);
    QFETCH(QByteArray, expected);
    const QByteArray query = BuildMXQuery(id, domain);
    QCOMPARE(query, expected);
    // Only the row tagged "example.com" also checks the total size of 29.
    if (QByteArray(QTest::currentDataTag()) == "example.com")
        QCOMPARE(query.size(), 29);
}

void tst_DnsMessage::readName_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("end"); // position after the call when ok

    // ReadDnsName does not look at the header, so zeros serve; they only push names to the offsets
    // pointers use.
    const QByteArray header(12, '\0');
    const QByteArray base = header + wireName("example.com"); // name at 12, ends at 25

    QTest::newRow("plain labels") << base << 12 << true << "example.com" << 25;
    QTest::newRow("root only") << header + '\0' << 12 << true << "" << 13;
    // "mail" occupies 25 to 30 and the pointer 30 to 32. The end position is just after the first
    // pointer followed, not inside the name it jumps to.
    QTest::newRow("mail then pointer") << base + "\x04mail" + pointer(12) << 25 << true
                                       << "mail.example.com" << 32;
    QTest::newRow("pointer only") << base + pointer(12) << 25 << true << "example.com" << 27;
    QTest::newRow("pointer to pointer") << base + pointer(12) + "\x03www" + pointer(25) << 27
                                        << true << "www.example.com" << 33;

    // RFC 1035: the offset has 14 bits, so 0xC1 0x2C points at 300, not a label of 193 bytes.
    QByteArray far = header + QByteArray(288, 'x'); // padding up to offset 300
    far += wireName("far.example.org");             // at 300
    const int farPointer = static_cast<int>(far.size());
    // Three bytes for the "mx" label plus two for the pointer, so reading ends five bytes after
    // farPointer.
    far += QByteArray("\x02mx") + pointer(300);
    QTest::newRow("14-bit pointer beyond 255") << far << farPointer << true << "mx.far.example.org"
                                               << farPointer + 5;

    QTest::newRow("pointer to itself") << base + pointer(25) << 25 << false << "" << 0;
    // The pointer at 25 goes to 27, and that one goes back to 25, so reading never reaches a root
    // byte.
    QTest::newRow("two pointers in a loop") << base + pointer(27) + pointer(25) << 25 << false << "" << 0;
    // The loop passes through a label too: the pointer at 27 sends reading back to the label at
    // 25.
    QTest::newRow("label then loop") << base + "\x01" "a" + pointer(25) << 25 << false << "" << 0;
    // The largest 14-bit offset lies far past the 27-byte message.
    QTest::newRow("pointer outside") << base + pointer(0x3FFF) << 25 << false << "" << 0;
    // A lone C0 has no second byte to complete the offset.
    QTest::newRow("pointer cut in half") << base + "\xC0" << 25 << false << "" << 0;
    // The length byte claims 9 bytes where only 3 follow.
    QTest::newRow("label past end") << header + "\x09" "abc" << 12 << false << "" << 0;
    QTest::newRow("no root byte") << header + "\x03" "abc" << 12 << false << "" << 0;
    QTest::newRow("start past end") << header << 12 << false << "" << 0;
    // 0x41 has top bits 01, a label type the reader refuses rather than treating as a 65-byte
    // label.
    QTest::newRow("extended label type") << header + "\x41" "abc" + '\0' << 12 << false << "" << 0;

    // Five labels of 64 bytes each plus the root make 321 bytes, beyond the 255-byte name limit.
    QByteArray longName = header;
    for (int i = 0; i < 5; ++i)
        longName += char(63) + QByteArray(63, 'a');
    longName += '\0';
    QTest::newRow("name over 255 bytes") << longName << 12 << false << "" << 0;
}

void tst_DnsMessage::readName()
{
    QFETCH(QByteArray, message);
    QFETCH(int, start);
    QFETCH(bool, ok);
    QFETCH(QString, name);
    QFETCH(int, end);

    // `position` is both input and output. `read` starts non-empty to show that a name is
    // appended, and that a failure leaves both the text and the position untouched.
    qsizetype position = start;
    QString read = QStringLiteral("prefix:");
    const ReadStatus status = ReadDnsName(message, position, read);
    QCOMPARE(status.ok, ok);
    if (ok) {
        QCOMPARE(read, QStringLiteral("prefix:") + name);
        QCOMPARE(position, qsizetype(end));
        QVERIFY(status.error.isEmpty());
    } else {
        QVERIFY(!status.error.isEmpty());
        QCOMPARE(position, qsizetype(start));
        QCOMPARE(read, QStringLiteral("prefix:"));
    }
}

void tst_DnsMessage::parseAnswers_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");

    const auto mxRecord = [](quint16 pref, const char *host) {
        return record(kOwner, TypeMX, mx(pref, wireName(host)));
    };

    // The lowest preference wins, and among equals the record that comes first.
    QTest::newRow("preferences 20 10 10 -> second")
        << reply(3, mxRecord(20, "a.example.com") + mxRecord(10, "b.example.com") + mxRecord(10, "c.example.com"))
        << true << "b.example.com";
    QTest::newRow("CNAME then MX") << sampleReply() << true << "mx1.example.com";
    QTest::newRow("uncompressed owner names")
        << reply(2, record(wireName("example.com"), TypeMX, mx(30, wireName("slow.example.com")))
                        + record(wireName("example.com"), TypeMX, mx(5, wireName("fast.example.com"))))
        << true << "fast.example.com";
    // Preferences compare as unsigned: 40000 ranks below 10, not as a negative 16-bit value.
    QTest::newRow("preference above 32767 ranks low")
        << reply(2, mxRecord(40000, "backup.example.com") + mxRecord(10, "main.example.com"))
        << true << "main.example.com";
    // A reply without MX records is still a success, just with no host.
    QTest::newRow("only a CNAME") << reply(1, record(kOwner, 5, wireName("alias.example.net")))
                                  << true << "";
    // A null MX (preference 0, root-only exchange) is passed over despite holding the lowest
    // number.
    QTest::newRow("null MX skipped") << reply(2, record(kOwner, TypeMX, mx(0, QByteArray(1, '\0'))) + mxRecord(50, "x.example.com"))
                                     << true << "x.example.com";
    // The header counts two answers but only one is present, which is an error, not a shorter
    // list.
    QTest::newRow("fewer records than counted") << reply(2, mxRecord(10, "a.example.com")) << false << "";
    // Two data bytes hold the preference but no exchange name.
    QTest::newRow("MX data too short") << reply(1, record(kOwner, TypeMX, u16(10))) << false << "";
    // The exchange's "mail" label fills the record's 7 data bytes and its name continues in the
    // bytes after it; those would form a valid name, yet leaving the record is refused.
    QTest::newRow("exchange overruns its record")
        << reply(1, record(kOwner, TypeMX, mx(10, QByteArray("\x04mail", 5))) + QByteArray("\x03" "com" "\x00", 5))
        << false << "";
    // The record claims 200 data bytes where only 9 follow.
    QTest::newRow("record data past end")
        << reply(1, kOwner + u16(TypeMX) + u16(ClassIN) + QByteArray(4, '\0') + u16(200) + mx(1, wireName("a.b.c")))
        << false << "";
    // The record starts at offset 29 and its owner is a pointer to 29 itself.
    QTest::newRow("looping owner name") << reply(1, pointer(29) + QByteArray(10, '\0')) << false << "";
}

void tst_DnsMessage::parseAnswers()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, ok);
    QFETCH(QString, host);

    Header header;
    QVERIFY(ReadHeader(message, header).ok);
    // The parser is given the offset right after the header and the answer count the header
    // reports.
    const MXResult result = ParseMXAnswers(message, HeaderSize, header.answerCount);
    QCOMPARE(result.status.ok, ok);
    QCOMPARE(result.host, host);
    // An error text accompanies every failure and never a success.
    QCOMPARE(result.status.error.isEmpty(), ok);
}

void tst_DnsMessage::hostName_data()
{
    QTest::addColumn<QList<QByteArray>>("labels");
    QTest::addColumn<bool>("ok");

    const QByteArray l63(63, 'a');
    QTest::newRow("plain") << QList<QByteArray>{"mx1", "example", "com"} << true;
    QTest::newRow("one label") << QList<QByteArray>{"localhost"} << true;
    // Mixed case and a leading digit are allowed; hyphens only inside a label.
    QTest::newRow("digit first, inner hyphen") << QList<QByteArray>{"1-mx", "Example", "COM"} << true;
    QTest::newRow("63-byte label") << QList<QByteArray>{l63, "com"} << true;
    // Three 63-byte labels and one of 61 plus three dots make 253 characters, the longest
    // accepted; one more byte in the next row is refused.
    QTest::newRow("253 characters") << QList<QByteArray>{l63, l63, l63, QByteArray(61, 'b')} << true;
    QTest::newRow("254 characters") << QList<QByteArray>{l63, l63, l63, QByteArray(62, 'b')} << false;
    QTest::newRow("64-byte label") << QList<QByteArray>{QByteArray(64, 'a'), "com"} << false;
    QTest::newRow("no labels") << QList<QByteArray>{} << false;
    QTest::newRow("empty label") << QList<QByteArray>{"mx", "", "com"} << false;
    QTest::newRow("leading hyphen") << QList<QByteArray>{"-mx", "com"} << false;
    QTest::newRow("trailing hyphen") << QList<QByteArray>{"mx-", "com"} << false;
    QTest::newRow("underscore") << QList<QByteArray>{"mx_1", "com"} << false;
    QTest::newRow("blank") << QList<QByteArray>{"mx 1", "com"} << false;
    // A label holding a dot would print as two labels, so it is refused.
    QTest::newRow("dot inside a label") << QList<QByteArray>{"mx.evil", "com"} << false;
    QTest::newRow("ESC") << QList<QByteArray>{"mx\x1B[2J", "com"} << false;
    QTest::newRow("NUL") << QList<QByteArray>{QByteArray("mx\0", 3), "com"} << false;
    QTest::newRow("DEL") << QList<QByteArray>{"mx\x7F", "com"} << false;
    QTest::newRow("byte above 127") << QList<QByteArray>{"m\xC3\xA9x", "com"} << false;
}

void tst_DnsMessage::hostName()
{
    QFETCH(QList<QByteArray>, labels);
    QFETCH(bool, ok);
    QCOMPARE(IsHostName(labels), ok);
}

// Each cut is copied into a buffer of exactly its size, so a read past it is an ASan fault.
void tst_DnsMessage::everyTruncationFails()
{
    // Before cutting, the whole reply must parse, and ReadMXReply with the matching ID and
    // question must pick mx1.
    const QByteArray full = sampleReply();
    QVERIFY(ParseMXAnswers(full, HeaderSize, 4).status.ok);
    QCOMPARE(ReadMXReply(full, 0x1234, "example.com").host, QStringLiteral("mx1.example.com"));

    for (qsizetype n = 0; n < full.size(); ++n) {
        // `qMax` avoids a zero-length array when n is 0. fromRawData wraps the buffer without
        // copying, so any read past n leaves the allocation.
        std::unique_ptr<char[]> exact(new char[static_cast<size_t>(qMax<qsizetype>(n, 1))]);
        memcpy(exact.get(), full.constData(), static_cast<size_t>(n));
        const QByteArray cut = QByteArray::fromRawData(exact.get(), n);

        Header header;
        const ReadStatus headerStatus = ReadHeader(cut, header);
        // The header reads only once all 12 bytes are present.
        QCOMPARE(headerStatus.ok, n >= HeaderSize);
        const MXResult result = ParseMXAnswers(cut, HeaderSize, 4);
        // Every cut, even one falling inside the last record, must fail rather than yield a
        // partial answer.
        QVERIFY2(!result.status.ok, qPrintable(QStringLiteral("accepted a reply cut at %1").arg(n)));
        QVERIFY(!result.status.error.isEmpty());
        QVERIFY(result.host.isEmpty());
        const MXReply whole = ReadMXReply(cut, 0x1234, "example.com");
        // A cut reply is neither accepted nor reported as truncated.
        QVERIFY2(!whole.status.ok && !whole.truncated, qPrintable(QStringLiteral("accepted a reply cut at %1").arg(n)));
        QVERIFY(whole.host.isEmpty());
    }
}

// Every byte replaced by values that change its meaning (pointer, reserved type, long label,
// end of name): the reader must end with a result or a described error, never overrun.
void tst_DnsMessage::corruptedBytesNeverReadOutside()
{
    const QByteArray full = sampleReply();
    // Each replacement starts a pointer, is a reserved-type byte, the largest label length,
    // another reserved type, or an early root byte.
    const char replacements[] = {'\xC0', '\xFF', '\x3F', '\x80', '\0'};
    std::unique_ptr<char[]> exact(new char[static_cast<size_t>(full.size())]);
    int errors = 0;
    for (qsizetype i = 0; i < full.size(); ++i) {
        for (char r : replacements) {
            memcpy(exact.get(), full.constData(), static_cast<size_t>(full.size()));
            exact[static_cast<size_t>(i)] = r;
            const QByteArray bytes = QByteArray::fromRawData(exact.get(), full.size());
            const MXResult result = ParseMXAnswers(bytes, HeaderSize, 4);
            // Error text is present exactly when ok is false, for every corrupted copy.
            QCOMPARE(result.status.error.isEmpty(), result.status.ok);
            const MXReply whole = ReadMXReply(bytes, 0x1234, "example.com");
            QCOMPARE(whole.status.error.isEmpty(), whole.status.ok);
            // ReadMXReply returns a host only on success.
            QVERIFY(whole.status.ok || whole.host.isEmpty());
            if (!result.status.ok) {
                QVERIFY(result.host.isEmpty());
                ++errors;
            }
        }
    }
    // At least one corruption must fail, so the loop cannot pass by rejecting nothing.
    QVERIFY(errors > 0);
}

QTEST_APPLESS_MAIN(tst_DnsMessage)
#include "tst_dnsmessage.moc"
