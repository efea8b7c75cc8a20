// Delimited lists, entry cleaning, and the address / domain / dotted-address checks.

#include <QtTest>

#include "component/addresslists.h"

using namespace larkpost;

// Data-driven Qt Test cases for the helpers in addresslists.h. Each _data function builds rows,
// and its partner fetches the columns and compares the result of one helper call.
class tst_AddressLists : public QObject {
    Q_OBJECT

private slots:
    void topLevelDomainsText();
    void splitList_data();
    void splitList();
    void joinList_data();
    void joinList();
    void cleanList_data();
    void cleanList();
    void isValidEmailAddress_data();
    void isValidEmailAddress();
    void isValidDomain_data();
    void isValidDomain();
    void isIPAddress_data();
    void isIPAddress();
    void isSafeEnvelopeAddress_data();
    void isSafeEnvelopeAddress();
};

// Checks the table against the copy typed here and then its structure: 14 generic names followed
// by 243 two-letter names, 257 in all.
void tst_AddressLists::topLevelDomainsText()
{
    // Independently typed reference: the table is searched as one text, so every character counts.
    const QString expected = QStringLiteral(
        "AERO BIZ COM COOP EDU GOV INFO INT MIL MUSEUM NAME NET ORG PRO AC AD AE AF AG AI AL AM AN "
        "AO AQ AR AS AT AU AW AZ BA BB BD BE BF BG BH BI BJ BM BN BO BR BS BT BV BW BY BZ CA CC CD "
        "CF CG CH CI CK CL CM CN CO CR CU CV CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ "
        "FK FM FO FR GA GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE "
        "IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS "
        "LT LU LV LY MA MC MD MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG "
        "NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RU RW SA SB SC "
        "SD SE SG SH SI SJ SK SL SM SN SO SR ST SV SY SZ TC TD TF TG TH TJ TK TM TN TO TP TR TT TV "
        "TW TZ UA UG UK UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT YU ZA ZM ZW");
    const QString actual = QLatin1String(TopLevelDomains);
    QCOMPARE(actual, expected);

    // Structure, so a slip in both copies would still show.
    const QStringList names = actual.split(QLatin1Char(' '));
    QCOMPARE(names.size(), 257);
    // Splitting on a space gives an empty entry for any doubled, leading or trailing space, so
    // this one check catches all three.
    QVERIFY(!names.contains(QString()));   // single spaces, none at the ends
    const QStringList generic = names.mid(0, 14);
    QCOMPARE(generic.join(QLatin1Char(' ')),
             QStringLiteral("AERO BIZ COM COOP EDU GOV INFO INT MIL MUSEUM NAME NET ORG PRO"));
    const QStringList countries = names.mid(14);
    QCOMPARE(countries.size(), 243);
    for (const QString &c : countries)
        QVERIFY2(c.size() == 2 && c == c.toUpper(), qPrintable(c));
    QStringList sorted = countries;
    sorted.sort();
    QCOMPARE(countries, sorted);
    // These pin the table's content as it is; the email rows for ".gb" and ".co.uk" depend on it.
    QVERIFY(countries.contains(QStringLiteral("UK")));
    QVERIFY(countries.contains(QStringLiteral("TP")));
    QVERIFY(countries.contains(QStringLiteral("YU")));
    QVERIFY(!countries.contains(QStringLiteral("GB")));
}

void tst_AddressLists::splitList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("two addresses") << "a@example.com; c@example.org" << ";"
                                   << QStringList{"a@example.com", " c@example.org"};
    QTest::newRow("trailing delimiter keeps empty last") << "a;b;" << ";" << QStringList{"a", "b", ""};
    QTest::newRow("lone delimiter gives two empties") << ";" << ";" << QStringList{"", ""};
    QTest::newRow("empty inner piece kept") << "a;;b" << ";" << QStringList{"a", "", "b"};
    // Empty text gives an empty list rather than one empty entry, unlike a lone delimiter, which
    // gives two.
    QTest::newRow("empty text gives no entries") << "" << ";" << QStringList{};
    QTest::newRow("empty text, empty delimiter") << "" << "" << QStringList{};
    QTest::newRow("empty delimiter keeps whole text") << "a;b" << "" << QStringList{"a;b"};
    QTest::newRow("other delimiter leaves semicolons")
        << "a@example.org;c@example.org" << "," << QStringList{"a@example.org;c@example.org"};
    // The delimiter matches regardless of case, also for non-ASCII letters such as Ä and ä.
    QTest::newRow("letter delimiter ignores case") << "aXbxc" << "x" << QStringList{"a", "b", "c"};
    QTest::newRow("non-ASCII letter delimiter ignores case")
        << QString::fromUtf8("aÄbäc") << QString::fromUtf8("ä") << QStringList{"a", "b", "c"};
    QTest::newRow("line breaks are not delimiters")
        << "a@x.com\r\n;b@x.com" << ";" << QStringList{"a@x.com\r\n", "b@x.com"};
}

void tst_AddressLists::splitList()
{
    QFETCH(QString, text);
    QFETCH(QString, delimiter);
    QFETCH(QStringList, expected);
    QCOMPARE(SplitList(text, delimiter), expected);
}

void tst_AddressLists::joinList_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty list") << QStringList{} << ";" << "";
    QTest::newRow("two empties") << QStringList{"", ""} << ";" << ";";
    QTest::newRow("current delimiter used") << QStringList{"a", "b"} << "," << "a,b";
    QTest::newRow("empty delimiter") << QStringList{"a", "b"} << "" << "ab";
}

void tst_AddressLists::joinList()
{
    QFETCH(QStringList, list);
    QFETCH(QString, delimiter);
    QFETCH(QString, expected);
    QCOMPARE(JoinList(list, delimiter), expected);
    // The round trip is checked only where it can hold: with an empty delimiter, "a" and "b" join
    // to "ab", which cannot be split back.
    if (!delimiter.isEmpty() && !expected.isEmpty())
        QCOMPARE(SplitList(expected, delimiter), list);
}

void tst_AddressLists::cleanList_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("display names") << SplitList(" Anna ; Bert", ";") << QStringList{"Anna", "Bert"};
    QTest::newRow("trailing CR LF dropped")
        << QStringList{"a@example.com\r\n"} << QStringList{"a@example.com"};
    QTest::newRow("tab then space leaves the space")
        << QStringList{"\t a@example.com"} << QStringList{" a@example.com"};
    QTest::newRow("space before CR LF stays")
        << QStringList{" a@example.com \r\n"} << QStringList{"a@example.com "};
    // Only the two-character sequence CR then LF counts as a pair. In "\r\r\n\n" the ends are a
    // lone CR and a lone LF, so nothing is stripped.
    QTest::newRow("lone CR and LF stay") << QStringList{"a\rb\nc"} << QStringList{"a\rb\nc"};
    QTest::newRow("LF CR is no pair") << QStringList{"a\n\rb"} << QStringList{"a\n\rb"};
    QTest::newRow("pair inside kept")
        << QStringList{"\r\r\n\n"} << QStringList{"\r\r\n\n"};
    QTest::newRow("inner tab kept") << QStringList{"a\tb"} << QStringList{"a\tb"};
    QTest::newRow("inner CR LF kept, not joined into another address")
        << QStringList{"x@y.com\r\nRSET"} << QStringList{"x@y.com\r\nRSET"};
    QTest::newRow("inner CR, LF, tab kept in a domain")
        << QStringList{"a@exam\rple.com", "a@exam\nple.com", "a@exam\tple.com"}
        << QStringList{"a@exam\rple.com", "a@exam\nple.com", "a@exam\tple.com"};
    QTest::newRow("pairs and tabs at both ends dropped")
        << QStringList{"\r\n\t\r\na@example.com\t\r\n\t"} << QStringList{"a@example.com"};
    QTest::newRow("ends dropped, inside kept")
        << QStringList{"\ta@exam\r\nple.com\r\n"} << QStringList{"a@exam\r\nple.com"};
    QTest::newRow("only a pair") << QStringList{"\r\n"} << QStringList{""};
    QTest::newRow("leading CR LF then space leaves the space")
        << QStringList{"\r\n a@example.com"} << QStringList{" a@example.com"};
    QTest::newRow("only blanks") << QStringList{"   ", "\t", ""} << QStringList{"", "", ""};
    // U+00A0 is not treated as a blank.
    QTest::newRow("no-break space is not trimmed")
        << QStringList{QString(QChar(0xA0)) + "a"} << QStringList{QString(QChar(0xA0)) + "a"};
    QTest::newRow("order and count kept")
        << QStringList{" x ", "", " y\t"} << QStringList{"x", "", "y"};
}

void tst_AddressLists::cleanList()
{
    QFETCH(QStringList, list);
    QFETCH(QStringList, expected);
    // CleanList changes the list in place; the last row shows that empty entries keep their
    // position.
    CleanList(list);
    QCOMPARE(list, expected);
}

void tst_AddressLists::isValidEmailAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");

    // Only the text after a single "@" is judged: an empty or blank local part passes, and a
    // second "@" fails.
    QTest::newRow("plain .com") << "a@example.com" << true;
    QTest::newRow("plain .org") << "c@example.org" << true;
    QTest::newRow(".net") << "x@example.net" << true;
    QTest::newRow("empty local part") << "@example.net" << true;
    QTest::newRow("blank in local part") << "x y@example.net" << true;
    QTest::newRow("dotted address") << "x@192.0.2.1" << true;
    // The domain goes through the dotted-address rules, where a first piece above 239 is out of
    // range.
    QTest::newRow("address above 239") << "x@240.1.1.1" << false;
    QTest::newRow("two @") << "x@a@example.net" << false;
    QTest::newRow("no @") << "nonsense" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("no dot in domain") << "x@host" << false;
    QTest::newRow("empty last piece") << "user@example." << true;
    QTest::newRow("CR LF after domain") << "a@example.com\r\n" << false;
    QTest::newRow("tab after domain") << "a@example.com\t" << false;
    // Blanks around the domain are accepted, while a trailing tab or CR LF is refused.
    QTest::newRow("blanks around domain") << "a@ example.com " << true;
    QTest::newRow("mixed case") << "a@Example.CoM" << true;
    QTest::newRow("two addresses, wrong delimiter") << "a@example.org;c@example.org" << false;
    QTest::newRow("GB is not in the table") << "a@example.gb" << false;
    QTest::newRow("UK is") << "a@example.co.uk" << true;
}

void tst_AddressLists::isValidEmailAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(IsValidEmailAddress(address), valid);
}

void tst_AddressLists::isValidDomain_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("valid");

    // A domain needs a dot, and the piece after the last dot is searched in the table text without
    // regard to case (".CoM" passes).
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blanks only") << "   " << false;
    QTest::newRow("single name") << "localhost" << false;
    QTest::newRow("first generic") << "example.aero" << true;
    QTest::newRow("last country") << "example.zw" << true;
    QTest::newRow("unknown name") << "example.xyz" << false;
    QTest::newRow("local") << "example.local" << false;
    // "ZWX" occurs nowhere in the table, even though "ZW" does.
    QTest::newRow("longer than a name in the table") << "example.zwx" << false;
    // Substring search: these are not names of the table but occur in it.
    QTest::newRow("OM inside COM") << "example.om" << true;
    QTest::newRow("EU inside MUSEUM") << "example.eu" << true;
    // The table text contains "COM COOP", and its characters M, space, C form "M C", so this piece
    // is found.
    QTest::newRow("M C spans COM COOP") << "example.m c" << true;
    QTest::newRow("single letter") << "example.c" << true;
    QTest::newRow("blank before name") << "example. com" << true;
    QTest::newRow("empty last piece") << "example." << true;
    QTest::newRow("empty first piece") << ".com" << true;
    // A domain that is a dotted address passes through the address check instead of the table.
    QTest::newRow("dotted address") << "192.0.2.1" << true;
    QTest::newRow("dotted address in blanks") << " 192.0.2.1 " << true;
    QTest::newRow("exponent upper-cased still numeric") << "1e2.1.1.1" << true;
    // The table holds no digits, so "1" cannot pass as a name; with 240 out of range, the whole
    // domain fails.
    QTest::newRow("address out of range, last piece a digit") << "240.0.0.1" << false;
    QTest::newRow("five pieces") << "1.2.3.4.5" << false;
    // "D" occurs in the table, so letters that merely look like four pieces pass as a name.
    QTest::newRow("letters pieces end in a name") << "a.b.c.d" << true;
    QTest::newRow("trailing CR LF") << "example.com\r\n" << false;
}

void tst_AddressLists::isValidDomain()
{
    QFETCH(QString, domain);
    QFETCH(bool, valid);
    QCOMPARE(IsValidDomain(domain), valid);
}

void tst_AddressLists::isIPAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    // The first piece may reach 239 and the others 255. Pieces are read as decimal numbers that
    // may carry a sign, an exponent and surrounding spaces.
    QTest::newRow("top of range") << "239.255.255.255" << true;
    QTest::newRow("first piece 240") << "240.0.0.1" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << false;
    QTest::newRow("last piece 256") << "1.2.3.256" << false;
    QTest::newRow("middle piece 256") << "1.256.3.4" << false;
    QTest::newRow("all zero") << "0.0.0.0" << true;
    // Only upper bounds are checked, so negative pieces pass.
    QTest::newRow("negative, no lower bound") << "-1.2.3.4" << true;
    QTest::newRow("plus signs") << "+1.+2.+3.+4" << true;
    QTest::newRow("blanks around pieces") << " 1 .2.3.4" << true;
    QTest::newRow("trailing blank") << "1.2.3.4 " << true;
    QTest::newRow("tab is not a blank") << "1\t.2.3.4" << false;
    QTest::newRow("blank inside a number") << "1 0.2.3.4" << false;
    QTest::newRow("exponent") << "1e2.1.1.1" << true;
    QTest::newRow("upper exponent with sign") << "1E+2.1.1.1" << true;
    QTest::newRow("negative exponent") << "1e-2.1.1.1" << true;
    // "2390e-1" reads as 239.0, which is in range; "2391e-1" reads as 239.1, above 239. "24e1"
    // reads as 240.
    QTest::newRow("exponent just in range") << "2390e-1.1.1.1" << true;
    QTest::newRow("exponent just out of range") << "2391e-1.1.1.1" << false;
    QTest::newRow("exponent to 240") << "24e1.1.1.1" << false;
    // A value too large for a double becomes infinity, which exceeds the bound; negative infinity
    // meets no lower bound.
    QTest::newRow("overflow is above any bound") << "1e999.1.1.1" << false;
    QTest::newRow("negative overflow has no lower bound") << "-1e999.1.1.1" << true;
    // The length of a piece is not limited: ten thousand zeros followed by 239 still read as 239.
    QTest::newRow("many leading zeros") << QString(10000, QLatin1Char('0')) + "239.1.1.1" << true;
    QTest::newRow("exponent without digits") << "1e.1.1.1" << false;
    QTest::newRow("exponent without mantissa") << "e2.1.1.1" << false;
    QTest::newRow("sign alone") << "-.1.1.1" << false;
    // Read as octal, "0377" would be 255 and pass; read as decimal it is 377, which is above 255.
    QTest::newRow("leading zeros are decimal, not octal") << "1.0377.1.1" << false;
    QTest::newRow("hexadecimal") << "0x1.1.1.1" << false;
    // No thousands separator is accepted, and neither are the words inf and nan, which some number
    // parsers accept.
    QTest::newRow("group separator") << "1,0.1.1.1" << false;
    QTest::newRow("infinity word") << "inf.1.1.1" << false;
    QTest::newRow("negative infinity word") << "-inf.1.1.1" << false;
    QTest::newRow("nan word") << "nan.1.1.1" << false;
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("١.2.3.4") << false;
    QTest::newRow("three pieces") << "1.2.3" << false;
    QTest::newRow("five pieces") << "1.2.3.4.5" << false;
    QTest::newRow("empty piece") << "1..3.4" << false;
    QTest::newRow("trailing dot") << "1.2.3." << false;
    QTest::newRow("letters") << "a.b.c.d" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_AddressLists::isIPAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(IsIPAddress(text), valid);
}

// What may stand between "<" and ">" in MAIL FROM / RCPT TO. Each refused row is text that
// would close the path early, add a parameter or a command, or break the RFC 5321 limits.
void tst_AddressLists::isSafeEnvelopeAddress_data()
{
    // Accepted characters are printable ASCII from "!" to "~" except "<" and ">". The local part
    // is limited to 64 octets and the whole address to 254.
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("safe");

    const QString local64(64, QLatin1Char('a'));
    // 64 + 1 + 189 = 254 octets, the most a path of 256 can carry.
    const QString domain189 = QString(185, QLatin1Char('d')) + QStringLiteral(".org");

    QTest::newRow("plain") << "me@example.org" << true;
    // An empty address is accepted, as the null reverse path.
    QTest::newRow("null path") << "" << true;
    QTest::newRow("no domain (postmaster)") << "postmaster" << true;
    QTest::newRow("printable punctuation") << "a.b+c!#$%&'*/=?^_`{|}~-@example.org" << true;
    QTest::newRow("closes the path and adds SIZE and RET") << "x> SIZE=1 RET=HDRS <b@example.org" << false;
    QTest::newRow("adds NOTIFY after the path") << "b@example.org> NOTIFY=NEVER" << false;
    QTest::newRow("parameter without blank") << "b@example.org>NOTIFY=NEVER" << false;
    QTest::newRow("opening bracket") << "a<b@example.org" << false;
    QTest::newRow("blank") << "a b@example.org" << false;
    QTest::newRow("tab") << "a\tb@example.org" << false;
    QTest::newRow("CR LF starts a command") << "a@example.org>\r\nRSET" << false;
    QTest::newRow("lone LF") << "a@example.org\nRSET" << false;
    QTest::newRow("NUL") << QStringLiteral("a@example.org") + QChar(0) << false;
    QTest::newRow("escape") << "a\x1b[2J@example.org" << false;
    QTest::newRow("DEL") << "a\x7f@example.org" << false;
    QTest::newRow("byte above 126") << QString::fromLatin1("j\xf6rg@example.org") << false;
    QTest::newRow("non-Latin-1 character") << QString::fromUtf8("\xe2\x80\xae@example.org") << false;
    QTest::newRow("local part of 64") << local64 + "@example.org" << true;
    QTest::newRow("local part of 65") << local64 + "a@example.org" << false;
    // Without an "@", the whole text counts as the local part, so 65 characters break the limit of
    // 64.
    QTest::newRow("no domain, 65 octets") << local64 + "a" << false;
    // The local part ends at the last "@", so "\"a@b\"" counts as 5 octets of local part.
    QTest::newRow("quoted \"@\", last one ends the local part") << "\"a@b\"@example.org" << true;
    QTest::newRow("address of 254") << local64 + "@" + domain189 << true;
    // The extra "d" gives 64 + 1 + 1 + 189 = 255 octets, one more than allowed.
    QTest::newRow("address of 255") << local64 + "@d" + domain189 << false;
    QTest::newRow("100,000 octets") << QString(100000, QLatin1Char('a')) + "@example.org" << false;
}

void tst_AddressLists::isSafeEnvelopeAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, safe);
    QCOMPARE(IsSafeEnvelopeAddress(address), safe);
}

// Appless: the cases run without creating a QCoreApplication.
QTEST_APPLESS_MAIN(tst_AddressLists)
#include "tst_addresslists.moc"
