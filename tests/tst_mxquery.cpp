// The MX lookup against a scripted DNS server (UDP and TCP) and against dnsmasq, all on
// loopback.

#include "resolver/dnsmessage.h"
#include "resolver/mxquery.h"
#include "support/fakedns.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>

using namespace larkpost;
using namespace larkpost::test;
namespace mx = larkpost::modMXQuery;

using Script = FakeDns::Script;
using StreamScript = FakeDns::StreamScript;
// Registers the std::function script types with Qt's metatype system, so QTest data columns can
// hold them and QFETCH can hand them back to each test slot.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(StreamScript)

namespace {

// Error texts as the lookup reports them; compareError matches each one exactly unless it ends in
// ": ", so the wording must stay identical to the lookup's own wording, character for character.
const QString kNoServers = QStringLiteral("No DNS entries found, MX Query cannot contine.");
const QString kNoDomain = QStringLiteral("No Valid Domain Specified");
const QString kReceiveFailed = QStringLiteral("Problem receiving MX query");
// Ends in ": ", so compareError treats it as a prefix; rows append the specific reason, such as
// "not a response", when they expect a particular one.
const QString kMalformed = QStringLiteral("Malformed DNS reply: ");
// Also a prefix; the TCP rows append the reason, for example "connection closed after 0 of 2
// bytes".
const QString kTcpFailed = QStringLiteral("DNS answer too long for UDP, and over TCP: ");
// Names answer 1, so every row that expects this text puts the unusable exchange in the first
// answer record.
const QString kNotHostName = QStringLiteral("Mail exchanger in answer 1 is not a host name; not used");
const QString kNoSuchDomain = QStringLiteral("DNS server answered: no such domain");

// A wait long enough for any answer on loopback, for rows that only end when time is up.
constexpr int kShortWaitMs = 1500;

// Response, recursion desired and available; with TC; and with a reply code.
constexpr quint16 kAnswer = 0x8180;
// The same flags as kAnswer plus the TC bit 0x0200: 0x8180 | 0x0200 gives 0x8380.
constexpr quint16 kTruncated = 0x8380;
// ORs the reply code into the low four bits of the flags; withRcode(3) gives 0x8183, withRcode(11)
// gives 0x818B.
quint16 withRcode(quint16 rcode) { return quint16(kAnswer | rcode); }

// Wraps one message as a one-element list, so a script can join several replies with + and have
// them sent in that order; the sender defaults to the server's own port.
QList<FakeDns::Datagram> send(const QByteArray &bytes, FakeDns::From from = FakeDns::From::Server)
{
    return {FakeDns::Datagram{bytes, from}};
}

// Turns a builder of one reply into a Script that sends exactly that reply from the server's port,
// for rows that differ only in the reply bytes.
Script replyWith(std::function<QByteArray(const QByteArray &)> build)
{
    // build is captured by value, so the Script stays valid after the caller's temporary lambda is
    // gone.
    return [build](const QByteArray &q) { return send(build(q)); };
}

// Answers every name in withMx with "mx.<name>", every other one with an empty reply.
Script mxFor(const QStringList &withMx)
{
    // withMx is captured by value, so the script does not depend on the caller's list once the
    // server runs it.
    return [withMx](const QByteArray &q) {
        const QString name = QueryName(q);
        if (withMx.contains(name))
            return send(MxReply(q, {{10, "mx." + name.toLatin1()}}));
        // Any other name gets an answer with no records rather than silence, so the lookup ends
        // quickly and may go on to a parent domain.
        return send(EmptyReply(q));
    };
}

// The query as asked for another name, type or class, under the same ID.
QByteArray otherQuestion(const QByteArray &q, const QByteArray &name, quint16 type = dns::TypeMX)
{
    // Builds the question anew, so the ID stays the same while only the name changes.
    QByteArray other = dns::BuildMXQuery(QueryId(q), name);
    // The question ends with QTYPE and QCLASS, two bytes each, so size - 3 is the low byte of
    // QTYPE; only that byte is set, which is enough for type 1, A, and for the default, MX.
    other[other.size() - 3] = char(type);
    return other;
}

// A name in wire form from its labels, each taken byte for byte.
QByteArray wire(const QList<QByteArray> &labels)
{
    QByteArray out;
    // Each label gets its length byte in front; for {"mx", "test"} this yields "\x02mx\x04test"
    // followed by the closing zero byte.
    for (const QByteArray &label : labels)
        out += char(label.size()) + label;
    // The closing zero byte is the empty root label that ends every name in wire form.
    return out + '\0';
}

// One MX answer whose exchange is given in wire form.
QByteArray rawExchange(const QByteArray &q, const QByteArray &wire)
{
    // Preference 10 with an empty text name, so the exchange comes only from the given wire bytes,
    // which may hold bytes a text name could not.
    return MxReply(q, {{10, QByteArray(), wire}});
}

// The exchangers of a big answer: preference 100 - i, so the last one is preferred.
QList<MxAnswer> manyExchangers(int count)
{
    QList<MxAnswer> list;
    // For count 40, mx1 gets 99 and mx40 gets 60, so the preferred exchanger is the last one and
    // falls outside any prefix of the list.
    for (int i = 1; i <= count; ++i)
        list.append({quint16(100 - i), QByteArrayLiteral("mx") + QByteArray::number(i) + ".example.test"});
    return list;
}

StreamScript streamWith(std::function<QByteArray(const QByteArray &)> build, bool holdOpen = false)
{
    // holdOpen is set only by the rows that leave the connection open after sending, the "then
    // silent" rows whose wait has to run out.
    return [build, holdOpen](const QByteArray &q) { return FakeDns::Stream{build(q), 0, holdOpen}; };
}

// Stops the server by its own PID whichever way the test ends; timeout(1) ends it should
// the test process die first.
struct ProcessGuard {
    // A reference, so the QProcess must outlive the guard; in dnsmasq() the guard is declared
    // after the process and so is destroyed first.
    QProcess &process;
    ~ProcessGuard()
    {
        // A server that has already stopped needs no signal.
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate(); // timeout(1) hands the signal on to the server
        // Waits up to 5 s after the polite signal, then kills and waits again, so no server is
        // left bound to the port once the test function returns.
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// An empty expected text requires an empty error; a prefix requires at least one more character,
// so a reason-less "Malformed DNS reply: " alone does not pass.
void compareError(const QString &got, const QString &expected)
{
    // An expected text ending in ": " is a prefix.
    if (expected.endsWith(QLatin1String(": ")))
        QVERIFY2(got.startsWith(expected) && got.size() > expected.size(), qPrintable(got));
    else
        QCOMPARE(got, expected);
}

} // namespace

// Qt Test suite; QTest runs each private slot as a test, with initTestCase once first and init
// before each test, and every *_data slot supplies the rows for the slot of the same name.
class tst_MxQuery : public QObject {
    Q_OBJECT

private:
    // Options that point the lookup at endpoint through a fresh resolver file ending in
    // extraLines, and never at the machine's reverse DNS.
    mx::QueryOptions useServer(const DnsEndpoint &endpoint, const QString &extraLines);
    // Returns the path of a new file holding text, inside m_dir.
    QString writeResolvConf(const QString &text);

    // Holds every resolver file the tests write; QTemporaryDir removes it with the test object.
    QTemporaryDir m_dir;
    // Counts the files written, so each one gets a new name: resolv1.conf, resolv2.conf and so on.
    int m_files = 0;

private slots:
    void initTestCase();
    void init();

    // Rows for single UDP replies; each row gives a reply script, the expected host and the
    // expected error.
    void reply_data();
    void reply();
    // Rows for UDP replies marked truncated, with what the TCP side does in each case.
    void truncated_data();
    void truncated();
    void queryIdsDiffer();
    void parentDomainRetry_data();
    void parentDomainRetry();
    void emptyDomainTakesDefault();
    void serverOptionOverridesFile();
    void refusedDomain_data();
    void refusedDomain();
    void discoveryRepeatsWhileNoServer();
    void concurrentQueries();
    // Rows for lookups against a real dnsmasq, skipped where it is not installed.
    void dnsmasq_data();
    void dnsmasq();
};

QString tst_MxQuery::writeResolvConf(const QString &text)
{
    // A new file per test, so no test reads another's servers.
    const QString path = m_dir.filePath(QStringLiteral("resolv%1.conf").arg(++m_files));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(text.toLatin1());
    return path;
}

mx::QueryOptions tst_MxQuery::useServer(const DnsEndpoint &endpoint, const QString &extraLines)
{
    mx::QueryOptions options;
    // The nameserver line comes first; extraLines can add domain or search lines, or be empty.
    options.resolvConfPath = writeResolvConf(
        QStringLiteral("# test resolver\nnameserver %1\n%2").arg(endpoint.address, extraLines));
    // The resolver file names only an address, so the port of the scripted server, which may be
    // ephemeral, is passed separately.
    options.port = endpoint.port;
    // A reverse lookup that always yields an empty string, so no test depends on the host's own
    // DNS.
    options.reverseLookup = [](const QString &) { return QString(); };
    return options;
}

void tst_MxQuery::initTestCase()
{
    DnsEndpoint endpoint;
    QString why;
    // Fails early with the reason if no loopback address and port can be had, before any test
    // tries to start a server.
    QVERIFY2(PickLoopbackDnsEndpoint(endpoint, &why), qPrintable(why));
    if (endpoint.port == 53)
        qInfo("test DNS servers listen on port 53 of %s", qPrintable(endpoint.address));
    else
        qInfo("port 53 cannot be bound here; test DNS servers use ephemeral ports (%u now)", endpoint.port);
}

void tst_MxQuery::init()
{
    // Checked before each test, since every test writes its resolver file into this directory.
    QVERIFY(m_dir.isValid());
}

void tst_MxQuery::reply_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error"); // ending in ": " means a prefix

    QTest::newRow("lowest preference wins") << Script([](const QByteArray &q) {
        // Two exchangers tie at 10; the expected mx1 is the one listed first of the pair, so a tie
        // keeps the earlier record.
        return send(MxReply(q, {{20, "mx2.example.test"}, {10, "mx1.example.test"}, {10, "mx3.example.test"}}));
    }) << "mx1.example.test" << "";

    QTest::newRow("wrong ID ignored, then the right one taken") << Script([](const QByteArray &q) {
        // XOR with 0x0100 changes one bit of the ID; the lookup has to drop that reply and keep
        // waiting for the second one.
        return send(MxReply(q, {{1, "forged.example.org"}}, QueryId(q) ^ 0x0100))
            + send(MxReply(q, {{10, "mx1.example.test"}}));
    }) << "mx1.example.test" << "";

    QTest::newRow("wrong source port ignored") << Script([](const QByteArray &q) {
        // Right ID and content, but sent from another port; only the reply from the server's own
        // port may count.
        return send(MxReply(q, {{1, "forged.example.org"}}), FakeDns::From::OtherPort)
            + send(MxReply(q, {{10, "mx1.example.test"}}));
    }) << "mx1.example.test" << "";

    QTest::newRow("only forged replies: wait runs out") << Script([](const QByteArray &q) {
        // XOR with 0xFFFF flips every bit, so the ID can never match; with both replies dropped,
        // the wait runs out.
        return send(MxReply(q, {{1, "forged.example.org"}}, QueryId(q) ^ 0xFFFF))
            + send(MxReply(q, {{1, "forged.example.org"}}), FakeDns::From::OtherPort);
    }) << "" << kReceiveFailed;

    QTest::newRow("silent server") << Script([](const QByteArray &) { return QList<FakeDns::Datagram>(); })
                                   << "" << kReceiveFailed;

    QTest::newRow("reply shorter than a header") << Script([](const QByteArray &q) {
        // The two ID bytes plus three flag bytes make five bytes, fewer than a full header.
        return send(q.left(2) + QByteArray("\x81\x80\x00", 3));
    }) << "" << kMalformed;

    QTest::newRow("answer count beyond the records") << Script([](const QByteArray &q) {
        QByteArray r = MxReply(q, {{10, "mx1.example.test"}});
        // Byte 7 is the low byte of ANCOUNT, which spans header bytes 6 and 7.
        r[7] = 2; // ANCOUNT 2, one record present
        return send(r);
    }) << "" << kMalformed;

    QTest::newRow("CNAME only: no exchange") << Script([](const QByteArray &q) {
        QByteArray r = MxReply(q, {{10, "alias.example.test"}});
        // EmptyReply's size is where the first answer record starts in r, so the offset counts
        // from there; a record of another type gives neither host nor error.
        r[EmptyReply(q).size() + 3] = 5; // low byte of the record's TYPE: CNAME
        return send(r);
    }) << "" << "";

    // The header and the echoed question must show an answer to what was asked.
    QTest::newRow("response flag clear") << replyWith([](const QByteArray &q) -> QByteArray {
        // 0x0180 is kAnswer with the response bit 0x8000 cleared.
        return WithFlags(MxReply(q, {{10, "mx1.example.test"}}), 0x0180);
    }) << "" << kMalformed + "not a response";
    // The query itself has the response bit clear, so a server echoing it back must be caught.
    QTest::newRow("the query echoed back") << replyWith([](const QByteArray &q) -> QByteArray { return q; })
                                           << "" << kMalformed + "not a response";
    QTest::newRow("opcode other than query") << replyWith([](const QByteArray &q) -> QByteArray {
        return WithFlags(MxReply(q, {{10, "mx1.example.test"}}), 0x9180); // opcode 2, status
    }) << "" << kMalformed + "not the answer to a standard query";
    QTest::newRow("question for another name") << replyWith([](const QByteArray &q) -> QByteArray {
        return MxReply(otherQuestion(q, "example.org"), {{10, "mx1.example.org"}});
    }) << "" << kMalformed + "the question is for another name";
    // Begins with the asked name but goes on; the comparison has to cover the whole name, not a
    // prefix.
    QTest::newRow("question for a longer name") << replyWith([](const QByteArray &q) -> QByteArray {
        return MxReply(otherQuestion(q, "example.test.evil"), {{10, "mx1.example.test"}});
    }) << "" << kMalformed + "the question is for another name";
    QTest::newRow("question with a dot inside a label") << replyWith([](const QByteArray &q) -> QByteArray {
        QByteArray r = MxReply(q, {{10, "mx1.example.test"}});
        // "\x07example\x04test" becomes the one label "example.test", of the same length
        r[dns::HeaderSize] = char(12);
        r[dns::HeaderSize + 8] = '.';
        return r;
    }) << "" << kMalformed + "the question is for another name";
    QTest::newRow("question in other letter case") << replyWith([](const QByteArray &q) -> QByteArray {
        // Only the letter case differs, and the answer is still taken.
        return MxReply(otherQuestion(q, "ExAmPlE.TEST"), {{10, "mx1.example.test"}});
    }) << "mx1.example.test" << "";
    QTest::newRow("question for type A") << replyWith([](const QByteArray &q) -> QByteArray {
        // Type 1 is written over the low QTYPE byte, asking for A instead of MX.
        return MxReply(otherQuestion(q, "example.test", 1), {{10, "mx1.example.test"}});
    }) << "" << kMalformed + "the question is not for MX records of class IN";
    QTest::newRow("question of class CHAOS") << replyWith([](const QByteArray &q) -> QByteArray {
        QByteArray r = MxReply(q, {{10, "mx1.example.test"}});
        // The reply echoes the question at the same offsets as in q, so q.size() - 1 is the low
        // byte of the reply's QCLASS.
        r[q.size() - 1] = 3;
        return r;
    }) << "" << kMalformed + "the question is not for MX records of class IN";
    QTest::newRow("no question") << replyWith([](const QByteArray &q) -> QByteArray {
        QByteArray r = MxReply(q, {{10, "mx1.example.test"}});
        // Byte 5 is the low byte of QDCOUNT; the question bytes stay in place while the count says
        // none.
        r[5] = 0;
        return r;
    }) << "" << kMalformed + "0 questions where one was asked";
    QTest::newRow("two questions") << replyWith([](const QByteArray &q) -> QByteArray {
        QByteArray r = MxReply(q, {{10, "mx1.example.test"}});
        r[5] = 2;
        return r;
    }) << "" << kMalformed + "2 questions where one was asked";

    // A reply code other than 0 ends the lookup with its meaning, answers or not.
    QTest::newRow("RCODE 2 server failure") << replyWith([](const QByteArray &q) -> QByteArray {
        return WithFlags(EmptyReply(q), withRcode(2));
    }) << "" << "DNS server answered: server failure";
    QTest::newRow("RCODE 3 no such domain") << replyWith([](const QByteArray &q) -> QByteArray {
        return WithFlags(EmptyReply(q), withRcode(3));
    }) << "" << kNoSuchDomain;
    QTest::newRow("RCODE 3 without the question") << replyWith([](const QByteArray &q) -> QByteArray {
        // Built from the query rather than a reply, then cut to the header with QDCOUNT at 0, so
        // the reply code has to be read from the header alone.
        QByteArray r = WithFlags(q, withRcode(3));
        r[5] = 0;
        return r.left(dns::HeaderSize);
    }) << "" << kNoSuchDomain;
    QTest::newRow("RCODE 5 refused") << replyWith([](const QByteArray &q) -> QByteArray {
        return WithFlags(EmptyReply(q), withRcode(5));
    }) << "" << "DNS server answered: query refused";
    QTest::newRow("RCODE 2 with an answer") << replyWith([](const QByteArray &q) -> QByteArray {
        // The answer must not be used: the reply code wins and the host stays empty.
        return WithFlags(MxReply(q, {{10, "forged.example.org"}}), withRcode(2));
    }) << "" << "DNS server answered: server failure";
    QTest::newRow("RCODE 11 unassigned") << replyWith([](const QByteArray &q) -> QByteArray {
        // A code with no text is reported by its number.
        return WithFlags(EmptyReply(q), withRcode(11));
    }) << "" << "DNS server answered: reply code 11";

    // An exchange that is no host name never becomes the SMTP host.
    QTest::newRow("exchange with ESC sequence") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"mx\x1B[2J\x1B]0;", "example", "test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange with NUL") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({QByteArray("mx\0evl", 6), "test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange with CR LF") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"mx\r\nRSET\r\nx", "test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange with a blank") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"mail host", "test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange all blanks") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"   "}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange with a dot inside a label") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"mx.other.test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange with a byte above 127") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"m\xE9x", "test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange label starting with a hyphen") << replyWith([](const QByteArray &q) -> QByteArray {
        return rawExchange(q, wire({"-mx", "test"}));
    }) << "" << kNotHostName;
    QTest::newRow("exchange label of 64 bytes") << replyWith([](const QByteArray &q) -> QByteArray {
        // A length byte of 64 has 01 as its top two bits, which is not a plain label length, so
        // the reply is rejected as malformed instead of being passed over.
        return rawExchange(q, wire({QByteArray(64, 'a'), "test"}));
    }) << "" << kMalformed + "answer 1: exchange unsupported label type";
    QTest::newRow("exchange over 255 bytes") << replyWith([](const QByteArray &q) -> QByteArray {
        const QByteArray label(63, 'a');
        // Four labels of 63 bytes take 4 * 64 + 1 = 257 bytes in wire form.
        return rawExchange(q, wire({label, label, label, label}));
    }) << "" << kMalformed + "answer 1: exchange name longer than 255 bytes";
    QTest::newRow("hostile exchange passed over for a host name") << replyWith([](const QByteArray &q) -> QByteArray {
        // Preference 0 would win, but its exchange is no host name, so it is skipped and the next
        // record taken, with no error left over.
        return MxReply(q, {{0, QByteArray(), wire({"mx\x1B[1m", "test"})},
                           {10, "mx1.example.test"}});
    }) << "mx1.example.test" << "";
    QTest::newRow("null MX: no exchange, no error") << replyWith([](const QByteArray &q) -> QByteArray {
        // A single zero byte is the root name; the lookup returns neither host nor error for it.
        return rawExchange(q, QByteArray(1, '\0'));
    }) << "" << "";
}

void tst_MxQuery::reply()
{
    QFETCH(Script, script);
    QFETCH(QString, host);
    QFETCH(QString, error);

    // The TCP side would answer tcp.example.test, so a lookup that went to TCP without cause would
    // show in the host as well as in streamQueries.
    FakeDns server(script, streamWith([](const QByteArray &q) -> QByteArray { return Framed(MxReply(q, {{1, "tcp.example.test"}})); }));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const mx::QueryOptions options = useServer(server.endpoint(), QStringLiteral("domain example.test\n"));

    const mx::MXLookup result = mx::LookupMX(QStringLiteral("example.test"), options);
    QCOMPARE(result.host, host);
    compareError(result.error, error);
    // The domain of the result stays the asked one, since the answer came at once.
    QCOMPARE(result.domain, QStringLiteral("example.test"));

    // One question, for MX of the domain, under a fresh ID; nothing asked over TCP.
    const QList<QByteArray> queries = server.queries();
    QCOMPARE(queries.size(), 1);
    // The first two bytes, the random ID, are left out; the rest must equal a query for MX of
    // example.test built with ID 0.
    QCOMPARE(queries.first().mid(2), dns::BuildMXQuery(0, "example.test").mid(2));
    QCOMPARE(server.streamQueries().size(), qsizetype(0));
}

void tst_MxQuery::truncated_data()
{
    QTest::addColumn<Script>("udp");
    // A default StreamScript holds no function; tcp is then false in truncated().
    QTest::addColumn<StreamScript>("tcp"); // none: connections refused
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error"); // ending in ": " means a prefix

    // What did fit over UDP: a few exchangers without the preferred one, or none at all.
    const Script partial = replyWith([](const QByteArray &q) -> QByteArray {
        // The first 5 of 40 exchangers, mx1 to mx5 at preferences 99 to 95; the preferred mx40 is
        // absent, so only a TCP answer can give it.
        return WithFlags(MxReply(q, manyExchangers(40).mid(0, 5)), kTruncated);
    });
    const Script empty = replyWith([](const QByteArray &q) -> QByteArray { return WithFlags(EmptyReply(q), kTruncated); });
    const Script headerOnly = replyWith([](const QByteArray &q) -> QByteArray {
        // A header with TC set and QDCOUNT at 0, without even the question.
        QByteArray r = WithFlags(q.left(dns::HeaderSize), kTruncated);
        r[5] = 0;
        return r;
    });
    const auto full = [](const QByteArray &q) -> QByteArray { return MxReply(q, manyExchangers(40)); };
    // The lookup's own wait, for rows that end with an answer or a closed connection rather than a
    // timeout.
    const int wait = mx::ReplyWaitMs;

    QTest::newRow("partial answer: complete one over TCP")
        << partial << streamWith([full](const QByteArray &q) -> QByteArray { return Framed(full(q)); }) << wait
        << "mx40.example.test" << "";
    // The UDP answer holds no records; because it is marked truncated, it must lead to TCP and not
    // to the parent domain.
    QTest::newRow("no answers: TCP, not the parent domain")
        << empty << streamWith([full](const QByteArray &q) -> QByteArray { return Framed(full(q)); }) << wait
        << "mx40.example.test" << "";
    QTest::newRow("header only: TCP") << headerOnly
        << streamWith([full](const QByteArray &q) -> QByteArray { return Framed(full(q)); }) << wait
        << "mx40.example.test" << "";
    QTest::newRow("TCP answer and more after it")
        << partial << streamWith([full](const QByteArray &q) -> QByteArray { return Framed(full(q)) + QByteArray(3000, 'x'); })
        << wait << "mx40.example.test" << "";

    QTest::newRow("TCP refused") << partial << StreamScript() << wait << "" << kTcpFailed;
    QTest::newRow("TCP closed without a word")
        << partial << streamWith([](const QByteArray &) -> QByteArray { return QByteArray(); }) << wait
        << "" << kTcpFailed + "connection closed after 0 of 2 bytes";
    QTest::newRow("TCP answer marked truncated too")
        << partial << streamWith([](const QByteArray &q) -> QByteArray { return Framed(WithFlags(MxReply(q, {{1, "x.example.test"}}), kTruncated)); })
        << wait << "" << kTcpFailed + "answer marked truncated";
    QTest::newRow("TCP answer with response flag clear")
        << partial << streamWith([full](const QByteArray &q) -> QByteArray { return Framed(WithFlags(full(q), 0x0180)); })
        << wait << "" << kMalformed + "not a response";
    QTest::newRow("TCP answer with another ID")
        << partial << streamWith([](const QByteArray &q) -> QByteArray { return Framed(MxReply(q, {{1, "x.example.test"}}, QueryId(q) ^ 1)); })
        << wait << "" << kMalformed + "its ID is not the question's";
    QTest::newRow("TCP answer for another name")
        << partial << streamWith([](const QByteArray &q) -> QByteArray { return Framed(MxReply(otherQuestion(q, "example.org"), {{1, "x.example.org"}})); })
        << wait << "" << kMalformed + "the question is for another name";
    QTest::newRow("TCP answer RCODE 2")
        << partial << streamWith([](const QByteArray &q) -> QByteArray { return Framed(WithFlags(EmptyReply(q), withRcode(2))); })
        << wait << "" << "DNS server answered: server failure";
    QTest::newRow("TCP answer with ESC in the exchange")
        << partial << streamWith([](const QByteArray &q) -> QByteArray { return Framed(rawExchange(q, wire({"\x1B[31m", "test"}))); })
        << wait << "" << kNotHostName;

    // Lies about the length, and peers too slow to finish in time.
    QTest::newRow("length prefix zero")
        << partial << streamWith([](const QByteArray &) -> QByteArray { return QByteArray(2, '\0'); }) << wait
        << "" << kTcpFailed + "empty answer";
    QTest::newRow("length prefix longer, then closed")
        << partial << streamWith([full](const QByteArray &q) -> QByteArray { return QByteArray("\x40\x00", 2) + full(q).left(100); }) << wait
        << "" << kTcpFailed + "connection closed after 100 of 16384 bytes";
    QTest::newRow("length prefix 65535, then silent")
        << partial << streamWith([full](const QByteArray &q) -> QByteArray { return QByteArray("\xFF\xFF", 2) + full(q); }, true)
        << kShortWaitMs << "" << kTcpFailed + "no complete answer in time";
    QTest::newRow("length prefix shorter: answer cut")
        << partial << streamWith([full](const QByteArray &q) -> QByteArray {
               const QByteArray m = full(q);
               return Framed(m.left(m.size() - 10)) + m.right(10);
           }) << wait << "" << kMalformed;
    QTest::newRow("half a length prefix, then silent")
        << partial << streamWith([](const QByteArray &) -> QByteArray { return QByteArray(1, '\x01'); }, true)
        << kShortWaitMs << "" << kTcpFailed + "no complete answer in time";
    QTest::newRow("one byte at a time past the deadline")
        << partial << StreamScript([full](const QByteArray &q) { return FakeDns::Stream{Framed(full(q)), 200, true}; })
        << kShortWaitMs << "" << kTcpFailed + "no complete answer in time";
}

void tst_MxQuery::truncated()
{
    QFETCH(Script, udp);
    QFETCH(StreamScript, tcp);
    QFETCH(int, waitMs);
    QFETCH(QString, host);
    QFETCH(QString, error);

    FakeDns server(udp, tcp);
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    // The asked domain lies below the local one: a lookup that took the truncated reply as
    // "no answer" would go on to ask for the parent.
    mx::QueryOptions options = useServer(server.endpoint(), QStringLiteral("domain example.test\n"));
    // Rows that must time out use kShortWaitMs, so the test does not wait the full default time.
    options.waitMs = waitMs;

    // Starts as neither expected value, so the check proves the lookup wrote the error, an empty
    // one included.
    QString got = QStringLiteral("untouched");
    QCOMPARE(mx::DnsMXQuery(QStringLiteral("sub.example.test"), &got, options), host);
    compareError(got, error);

    // The same question once over UDP, once over TCP where anything listens.
    QCOMPARE(server.askedNames(), QStringList{QStringLiteral("sub.example.test")});
    const QList<QByteArray> streamed = server.streamQueries();
    // A StreamScript converts to false when it holds no function; those rows refuse TCP, so
    // nothing may be recorded there.
    QCOMPARE(streamed.size(), qsizetype(tcp ? 1 : 0));
    if (tcp)
        QCOMPARE(streamed.first(), server.queries().first());
}

void tst_MxQuery::queryIdsDiffer()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const mx::QueryOptions options = useServer(server.endpoint(), QStringLiteral("domain example.test\n"));

    // Three separate lookups of the same name, each through a fresh query.
    for (int i = 0; i < 3; ++i) {
        QString error;
        QCOMPARE(mx::DnsMXQuery(QStringLiteral("example.test"), &error, options), QStringLiteral("mx.example.test"));
        QCOMPARE(error, QString());
    }
    QSet<quint16> ids;
    for (const QByteArray &q : server.queries())
        ids.insert(QueryId(q));
    // Three equal random IDs would happen once in 2^32 runs.
    QVERIFY(ids.size() > 1);
}

// Rows for the walk up through parent domains; asked is the full list of names the server must
// see, in order.
void tst_MxQuery::parentDomainRetry_data()
{
    QTest::addColumn<QString>("localDomain");
    QTest::addColumn<QStringList>("withMx");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");

    QTest::newRow("chain ends at the base domain")
        << "example.test" << QStringList() << "a.b.example.test"
        << QStringList{"a.b.example.test", "b.example.test", "example.test"} << "" << "";
    QTest::newRow("parent's exchange found")
        << "corp.example.test" << QStringList{"example.test"} << "host.corp.example.test"
        << QStringList{"host.corp.example.test", "corp.example.test", "example.test"} << "mx.example.test" << "";
    QTest::newRow("answer stops the chain")
        << "example.test" << QStringList{"b.example.test", "example.test"} << "a.b.example.test"
        << QStringList{"a.b.example.test", "b.example.test"} << "mx.b.example.test" << "";
    QTest::newRow("outside the base domain: one query")
        << "example.test" << QStringList() << "mail.example.org"
        << QStringList{"mail.example.org"} << "" << "";
    QTest::newRow("base domain at the start: no retry")
        << "example.test" << QStringList() << "example.test.org"
        << QStringList{"example.test.org"} << "" << "";
    // Dropping the first label of a name without "." leaves it as it was.
    QTest::newRow("single-label base inside a single label")
        << "test" << QStringList() << "mytest" << QStringList{"mytest"} << "" << "";
    // A name that does not exist is an answer, not a reason to take the parent's exchanger.
    QTest::newRow("no such domain stops the chain")
        << "example.test" << QStringList{"nxdomain"} << "a.b.example.test"
        << QStringList{"a.b.example.test"} << "" << kNoSuchDomain;
}

void tst_MxQuery::parentDomainRetry()
{
    QFETCH(QString, localDomain);
    QFETCH(QStringList, withMx);
    QFETCH(QString, domain);
    QFETCH(QStringList, asked);
    QFETCH(QString, host);
    QFETCH(QString, error);

    // "nxdomain" is a marker row value, not a name: it switches to a server that answers every
    // question with RCODE 3.
    const bool nxdomain = withMx == QStringList{QStringLiteral("nxdomain")};
    FakeDns server(nxdomain ? replyWith([](const QByteArray &q) -> QByteArray { return WithFlags(EmptyReply(q), withRcode(3)); })
                            : mxFor(withMx));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const mx::QueryOptions options = useServer(server.endpoint(), QStringLiteral("domain %1\n").arg(localDomain));

    QString got;
    QCOMPARE(mx::DnsMXQuery(domain, &got, options), host);
    // Compared exactly, not by compareError, because none of these errors is a prefix.
    QCOMPARE(got, error);
    QCOMPARE(server.askedNames(), asked);
}

void tst_MxQuery::emptyDomainTakesDefault()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    // A search line instead of a domain line; the empty domain must take its first entry,
    // example.test.
    const mx::QueryOptions options = useServer(server.endpoint(), QStringLiteral("search example.test other.test\n"));

    QString error;
    QCOMPARE(mx::DnsMXQuery(QString(), &error, options), QStringLiteral("mx.example.test"));
    QCOMPARE(error, QString());
    // Only the default domain is asked, so other.test from the search line is never used.
    QCOMPARE(server.askedNames(), QStringList{QStringLiteral("example.test")});
}

void tst_MxQuery::serverOptionOverridesFile()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));

    // The file names an address where nothing answers: only the option can find the server.
    mx::QueryOptions options = useServer(DnsEndpoint{QStringLiteral("127.0.53.254"), server.endpoint().port},
                                         QStringLiteral("domain example.test\n"));
    options.server = server.endpoint().address;
    const mx::MXLookup result = mx::LookupMX(QStringLiteral("example.test"), options);
    QCOMPARE(result.host, QStringLiteral("mx.example.test"));
    QCOMPARE(result.error, QString());
    QCOMPARE(server.askedNames(), QStringList{QStringLiteral("example.test")});
    // The servers read from the file are still reported as the file lists them, even though the
    // query went to the option's server.
    QCOMPARE(result.dns.DnsServers, QStringList{QStringLiteral("127.0.53.254")});
}

void tst_MxQuery::refusedDomain_data()
{
    QTest::addColumn<QString>("localDomain");
    QTest::addColumn<QString>("domain");

    // Each row must be refused before any query; "no domain anywhere" has an empty name and no
    // domain line to fall back on.
    QTest::newRow("four characters") << "example.test" << "a.bc";
    QTest::newRow("no domain anywhere") << "" << "";
    QTest::newRow("label over 63 bytes") << "example.test" << QString(64, QLatin1Char('x')) + ".test";
    QTest::newRow("empty label") << "example.test" << "mail..example.test";
}

void tst_MxQuery::refusedDomain()
{
    QFETCH(QString, localDomain);
    QFETCH(QString, domain);

    // The server would answer with an exchanger for the name, so only the refusal before asking
    // keeps the host empty.
    FakeDns server(mxFor({domain}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    // With no local domain, the resolver file holds only the nameserver line.
    const mx::QueryOptions options = useServer(
        server.endpoint(), localDomain.isEmpty() ? QString() : QStringLiteral("domain %1\n").arg(localDomain));

    QString error;
    QCOMPARE(mx::DnsMXQuery(domain, &error, options), QString());
    QCOMPARE(error, kNoDomain);
    // A refused name must not reach the server at all.
    QVERIFY(server.queries().isEmpty());
}

void tst_MxQuery::discoveryRepeatsWhileNoServer()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    mx::QueryOptions options = useServer(server.endpoint(), QString());
    // Points the options at a file without a nameserver line, instead of the one useServer wrote.
    options.resolvConfPath = writeResolvConf(QStringLiteral("domain example.test\n")); // no server yet

    mx::MXLookup result = mx::LookupMX(QStringLiteral("example.test"), options);
    QCOMPARE(result.host, QString());
    QCOMPARE(result.error, kNoServers);
    QCOMPARE(result.dns.DnsServers.size(), 0);

    // The next query reads the file again.
    QFile file(options.resolvConfPath);
    // The same path is rewritten with a nameserver line, so the second lookup can only succeed if
    // it reads the file again.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("domain example.test\nnameserver %1\n").arg(server.endpoint().address).toLatin1());
    file.close();
    result = mx::LookupMX(QStringLiteral("example.test"), options);
    QCOMPARE(result.host, QStringLiteral("mx.example.test"));
    QCOMPARE(result.error, QString());
    QCOMPARE(result.dns.DnsServers.size(), 1);
}

void tst_MxQuery::concurrentQueries()
{
    // The first questions are held until both have arrived, so the two lookups are under
    // way at once; both come back empty, so each goes on to its own parent domain. A lookup
    // that kept the asked name anywhere shared would send both to the same parent.
    auto held = std::make_shared<QList<QByteArray>>();
    FakeDns server([held](const QByteArray &q) {
        const QString name = QueryName(q);
        // A name after "host." is answered at once: "host.one.example.test" gets
        // "mx.one.example.test".
        if (name.startsWith(QLatin1String("host.")))
            return send(MxReply(q, {{10, "mx." + name.mid(5).toLatin1()}}));
        // Any other name is a first question; it gets no reply until the second one has arrived
        // too.
        held->append(q);
        QList<FakeDns::Datagram> replies;
        // With both held, both get empty replies, so each lookup moves on to its own parent.
        if (held->size() == 2) {
            for (int i = 0; i < 2; ++i)
                replies.append(FakeDns::Datagram{EmptyReply(held->at(i)), FakeDns::From::Server, i});
        }
        return replies;
    });
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const mx::QueryOptions options = useServer(server.endpoint(), QStringLiteral("domain example.test\n"));

    // Parents after dropping the first label: host.one.example.test and host.two.example.test.
    const QStringList domains = {QStringLiteral("a.host.one.example.test"), QStringLiteral("b.host.two.example.test")};
    mx::MXLookup results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] { results[i] = mx::LookupMX(domains.at(i), options); });
    // Both threads finish before any result is read.
    for (std::thread &t : threads)
        t.join();

    for (int i = 0; i < 2; ++i) {
        const QString parent = domains.at(i).mid(2);
        QCOMPARE(results[i].error, QString());
        // For the first domain: parent host.one.example.test, so the host is mx.one.example.test
        // and the domain is the parent.
        QCOMPARE(results[i].host, QStringLiteral("mx.") + parent.mid(5));
        QCOMPARE(results[i].domain, parent);
    }
    QStringList asked = server.askedNames();
    asked.sort();
    // Sorted, the four names are the two asked domains followed by their two parents; a lookup
    // that mixed up names would ask some parent twice and the other not at all.
    QCOMPARE(asked, QStringList(domains + QStringList{domains.at(0).mid(2), domains.at(1).mid(2)}));
}

void tst_MxQuery::dnsmasq_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");

    QTest::newRow("lowest preference") << "example.test" << "mx1.example.test" << "";
    QTest::newRow("no MX: parent asked") << "www.example.test" << "mx1.example.test" << "";
    QTest::newRow("empty domain: local one") << "" << "mx1.example.test" << "";
    // 40 exchangers do not fit 512 bytes; the preferred one sits in the middle, beyond what
    // a truncated UDP answer holds whichever end it starts from.
    QTest::newRow("40 exchangers: asked again over TCP") << "big.example.test" << "mx20.big.example.test" << "";
    QTest::newRow("no such name") << "nothere.example.test" << "" << kNoSuchDomain;
    // example.org lies outside the domain dnsmasq answers for, and it has no upstream servers, so
    // the expected reply is a refusal.
    QTest::newRow("outside its domains: refused") << "example.org" << "" << "DNS server answered: query refused";
}

void tst_MxQuery::dnsmasq()
{
    QFETCH(QString, domain);
    QFETCH(QString, host);
    QFETCH(QString, error);

    const QString program = QStringLiteral("/usr/sbin/dnsmasq");
    // Without dnsmasq at this path, each row is skipped instead of failing.
    if (!QFile::exists(program))
        QSKIP("dnsmasq is not installed (Debian package dnsmasq-base)");

    DnsEndpoint endpoint;
    QString why;
    // A new endpoint for this row's dnsmasq, on loopback like the scripted servers.
    QVERIFY2(PickLoopbackDnsEndpoint(endpoint, &why), qPrintable(why));

    // dnsmasq runs under timeout, which ends it after 120 s and kills it 5 s later if it is still
    // running; --no-resolv leaves it with no upstream servers, so it answers only from these
    // options.
    QStringList args = {
        QStringLiteral("--kill-after=5"), QStringLiteral("120"), program,
        QStringLiteral("--no-daemon"), QStringLiteral("--conf-file=/dev/null"), QStringLiteral("--pid-file="),
        QStringLiteral("--port=%1").arg(endpoint.port), QStringLiteral("--listen-address=%1").arg(endpoint.address),
        QStringLiteral("--bind-interfaces"), QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"),
        QStringLiteral("--local=/example.test/"),
        // listed highest preference first, so the order alone would pick the wrong one
        QStringLiteral("--mx-host=example.test,mx2.example.test,20"),
        QStringLiteral("--mx-host=example.test,mx1.example.test,10"),
        // a name that exists without MX records
        QStringLiteral("--host-record=www.example.test,127.0.0.1"),
    };
    for (int i = 1; i <= 40; ++i)
        args << QStringLiteral("--mx-host=big.example.test,mx%1.big.example.test,%2").arg(i).arg(i == 20 ? 5 : 50 + i);

    QProcess process;
    // Declared after the process, so it is destroyed first and stops dnsmasq however this function
    // ends.
    ProcessGuard guard{process};
    // Errors and output come through one channel, so readAll in the failure message shows both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("timeout"), args);
    QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
    // Starting the process is not enough: the lookup can only begin once dnsmasq answers on the
    // endpoint.
    if (!WaitForDnsServer(endpoint, 5000))
        QFAIL(qPrintable(QStringLiteral("dnsmasq did not answer on %1:%2: %3")
                             .arg(endpoint.address).arg(endpoint.port)
                             .arg(QString::fromLocal8Bit(process.readAll()))));

    if (domain == QLatin1String("big.example.test")) {
        // The row means something only if the server truncates the UDP answer.
        const QByteArray udp = AskOnce(endpoint, dns::BuildMXQuery(0x4242, domain.toLatin1()), 5000);
        dns::Header header;
        QVERIFY(dns::ReadHeader(udp, header).ok);
        // Without truncation the row would not reach the TCP path at all.
        QVERIFY2(header.flags & dns::FlagTruncated, "dnsmasq sent the whole answer over UDP");
        const dns::MXResult part = dns::ParseMXAnswers(udp, dns::HeaderSize, header.answerCount);
        QVERIFY(part.status.ok);
        // If the truncated part already held mx20, the row could pass without ever using TCP.
        QVERIFY2(part.host != host, "the truncated part holds the preferred exchanger");
    }

    // The same domain line as the scripted tests, so the empty-domain and parent rows resolve
    // within example.test.
    const mx::QueryOptions options = useServer(endpoint, QStringLiteral("domain example.test\n"));
    QString got;
    QCOMPARE(mx::DnsMXQuery(domain, &got, options), host);
    QCOMPARE(got, error);
}

// Runs the suite with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(tst_MxQuery)
#include "tst_mxquery.moc"
