// Stored settings as a user sees them across runs: one component writes, a second one,
// created later against the same store, reads.

#include "component/clsPostrider.h"
#include "platform/settingsstore.h"
#include "platform/winsock.h"
#include "support/testenv.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

using larkpost::test::IsolatedConfig;

namespace {

// Reads one stored setting by its store name, with "<absent>" as the fallback, so a test can tell
// a missing entry from one stored as empty text; refusedHostKeepsStoredHost relies on this when it
// expects QString() after clearing the host.
QString stored(const char *name) { return larkpost::ReadStoredSetting(QLatin1String(name), QStringLiteral("<absent>")); }

} // namespace

// Each test builds its own IsolatedConfig before any Winsock or clsPostrider. Several tests let a
// first component go out of scope before creating a second one, so the second sees only what
// reached the store and not the first one's memory.
class TestPersistence : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void offWritesNothing();
    void writtenTexts_data();
    void writtenTexts();
    void roundTripThroughSecondComponent();
    void switchingOffKeepsValuesUnread();
    void valuesTakenUnchecked();
    void storedSettingReadBack_data();
    void storedSettingReadBack();
    void refusedHostKeepsStoredHost();
    void passwordNeverStored();
    void junkStoreGivesDefaults();
    void fileIsPrivate();
    void throughPostrider();
};

// A fresh clsPostrider starts with PersistentSettings off, and the setters that follow must not
// create the store file at all; the check is on the file's existence, so even an empty file
// written here would fail it.
void TestPersistence::offWritesNothing()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    clsPostrider p(&s);
    QVERIFY(!p.PersistentSettings());
    p.setSMTPPort(2525);
    p.setFrom(QStringLiteral("a@example.org"));
    p.setConnectRetry(7);
    QVERIFY(!QFile::exists(larkpost::StoredSettingsPath()));
}

// Each row names a Qt property, the value set through it, the store key it lands under and the
// exact text written. Keys and properties differ in places: SMTPPort goes to RemotePort,
// EmailAddressValidation to EmailValidation. Non-negative numbers get a leading blank, as " 2525";
// a negative MessageTimeout keeps its minus sign with no blank; a true flag is "-1" and false "0";
// strings keep their blanks, quotes, commas and backslashes.
void TestPersistence::writtenTexts_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("port blank-signed") << "SMTPPort" << QVariant(2525) << "RemotePort" << " 2525";
    QTest::newRow("retry out of range still written") << "ConnectRetry" << QVariant(50) << "ConnectRetry" << " 50";
    QTest::newRow("connect timeout") << "ConnectTimeout" << QVariant(121) << "ConnectTimeout" << " 121";
    QTest::newRow("message timeout as given") << "MessageTimeout" << QVariant(-30) << "MessageTimeout" << "-30";
    // MaxRecipients set to -100 comes out as "100", without the leading blank the other numbers
    // get.
    QTest::newRow("max recipients plainly") << "MaxRecipients" << QVariant(-100) << "MaxRecipients" << "100";
    QTest::newRow("encode type") << "EncodeType" << QVariant(1) << "EncodeType" << " 1";
    QTest::newRow("email validation") << "EmailAddressValidation" << QVariant(0) << "EmailValidation" << " 0";
    QTest::newRow("host validation") << "SMTPHostValidation" << QVariant(0) << "SMTPHostValidation" << " 0";
    QTest::newRow("from untrimmed") << "from" << QVariant(QStringLiteral(" a@example.org ")) << "From" << " a@example.org ";
    QTest::newRow("display name") << "FromDisplayName" << QVariant(QStringLiteral("\"Anna\", Ltd; x")) << "FromDisplayName"
                                  << "\"Anna\", Ltd; x";
    QTest::newRow("auth flag") << "UseAuthentication" << QVariant(true) << "UseAuthentication" << "-1";
    QTest::newRow("pop flag off") << "UsePopAuthentication" << QVariant(false) << "UsePopAuthentication" << "0";
    QTest::newRow("user name") << "Username" << QVariant(QStringLiteral("jürgen\\x")) << "Username" << "jürgen\\x";
}

// Switching persistence on writes the flag itself as "-1", which is checked first. The row's
// property is then set by name through the meta-object, so it must be a writable Q_PROPERTY:
// setProperty returns false otherwise and the QVERIFY fails before the stored text is compared.
void TestPersistence::writtenTexts()
{
    QFETCH(QString, property);
    QFETCH(QVariant, value);
    QFETCH(QString, name);
    QFETCH(QString, text);
    IsolatedConfig cfg;
    larkpost::Winsock s;
    clsPostrider p(&s);
    p.setPersistentSettings(true);
    QCOMPARE(stored("PersistentSettings"), QStringLiteral("-1"));
    QVERIFY(p.setProperty(property.toLatin1().constData(), value));
    QCOMPARE(stored(name.toLatin1().constData()), text);
}

// The first component lives in an inner block and is destroyed before q is created against the
// same Winsock; q finds PersistentSettings stored as on and loads every value from the store. Host
// validation is set to 0 before the two hosts are set.
void TestPersistence::roundTripThroughSecondComponent()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    {
        clsPostrider p(&s);
        p.setPersistentSettings(true);
        p.setSMTPHostValidation(0);
        p.setSMTPHost(QStringLiteral("mail.example.org"));
        p.setPOP3Host(QStringLiteral("pop.example.org"));
        p.setSMTPPort(2525);
        p.setFrom(QStringLiteral(" a@example.org "));
        p.setFromDisplayName(QStringLiteral("Anna"));
        p.setUsername(QStringLiteral("anna"));
        p.setUseAuthentication(true);
        p.setEncodeType(1);
        p.setEmailAddressValidation(0);
        p.setConnectTimeout(9);
        p.setMaxRecipients(0);
    }
    clsPostrider q(&s);
    QVERIFY(q.PersistentSettings());
    QCOMPARE(q.SMTPHost(), QStringLiteral("mail.example.org"));
    QCOMPARE(q.POP3Host(), QStringLiteral("pop.example.org"));
    QCOMPARE(q.SMTPPort(), 2525);
    QCOMPARE(q.from(), QStringLiteral(" a@example.org "));  // taken as stored, untrimmed
    QCOMPARE(q.FromDisplayName(), QStringLiteral("Anna"));
    QCOMPARE(q.Username(), QStringLiteral("anna"));
    QVERIFY(q.UseAuthentication());
    QCOMPARE(q.EncodeType(), 1);
    QCOMPARE(q.EmailAddressValidation(), 0);
    QCOMPARE(q.SMTPHostValidation(), 0);
    QCOMPARE(q.ConnectTimeout(), 9);
    QCOMPARE(q.MaxRecipients(), 100);   // a stored 0 becomes 100 at creation
    QVERIFY(q.ErrorList().isEmpty());
}

// Turning persistence off writes the flag as "0" but leaves the earlier RemotePort in place, and
// the later port 2626 is not written. A component created afterwards sees the flag off, ignores
// the stored " 2525" and shows the default port 25.
void TestPersistence::switchingOffKeepsValuesUnread()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    {
        clsPostrider p(&s);
        p.setPersistentSettings(true);
        p.setSMTPPort(2525);
        p.setPersistentSettings(false);
        p.setSMTPPort(2626);
    }
    QCOMPARE(stored("PersistentSettings"), QStringLiteral("0"));
    QCOMPARE(stored("RemotePort"), QStringLiteral(" 2525"));
    clsPostrider q(&s);
    QVERIFY(!q.PersistentSettings());
    QCOMPARE(q.SMTPPort(), 25);
}

// A retry count of 50 and a message timeout of -30 come back exactly as stored: loading takes them
// without checks.
void TestPersistence::valuesTakenUnchecked()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    {
        clsPostrider p(&s);
        p.setPersistentSettings(true);
        p.setConnectRetry(50);
        p.setMessageTimeout(-30);
    }
    clsPostrider q(&s);
    QCOMPARE(q.ConnectRetry(), 50);
    QCOMPARE(q.MessageTimeout(), -30);
}

// Every stored setting reaches its own property, as stored; a missing one leaves the default.
void TestPersistence::storedSettingReadBack_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("missing");
    // Each row is named after the store key it writes, so the row name doubles as the key; the
    // stored text is taken as UTF-8, the names as Latin-1.
    auto row = [](const char *name, const char *text, const char *property, const QVariant &value, const QVariant &missing) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(text) << QString::fromLatin1(property)
                            << value << missing;
    };
    const QVariant none = QString();
    row("From", " a@example.org ", "from", QStringLiteral(" a@example.org "), none);
    row("FromDisplayName", "Anna", "FromDisplayName", QStringLiteral("Anna"), none);
    row("Pop3Host", "pop.example.org", "POP3Host", QStringLiteral("pop.example.org"), none);
    row("RemoteHost", "mail.example.org", "SMTPHost", QStringLiteral("mail.example.org"), none);
    row("RemotePort", " 2525", "SMTPPort", 2525, 25);
    row("SMTPHostValidation", " 0", "SMTPHostValidation", 0, 3);
    row("EmailValidation", " 0", "EmailAddressValidation", 0, 1);
    row("ConnectTimeout", " 9", "ConnectTimeout", 9, 40);
    row("MessageTimeout", "-30", "MessageTimeout", -30, 60);
    row("ConnectRetry", " 50", "ConnectRetry", 50, 4);
    row("EncodeType", " 1", "EncodeType", 1, 0);
    row("Username", "anna", "Username", QStringLiteral("anna"), none);
    row("UseAuthentication", "-1", "UseAuthentication", true, false);
    row("UsePopAuthentication", "True", "UsePopAuthentication", true, false);
    row("MaxRecipients", "7", "MaxRecipients", 7, 100);
    row("TLSMode", " 2", "TLSMode", 2, 0);
    row("CACertificates", "/nonexistent/ca.pem", "CACertificates", QStringLiteral("/nonexistent/ca.pem"), none);
    row("AuthMechanism", "login", "AuthMechanism", QStringLiteral("login"), none);
    row("Pop3Port", " 995", "POP3Port", 995, 0);
}

// The flag is written straight into the store, so the first component, created with nothing else
// stored, must show the row's default. Then the row's single key is written and a second component
// must show the stored value with an empty ErrorList.
void TestPersistence::storedSettingReadBack()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, property);
    QFETCH(QVariant, value);
    QFETCH(QVariant, missing);
    IsolatedConfig cfg;
    larkpost::Winsock s;
    QVERIFY(larkpost::WriteStoredSetting(QStringLiteral("PersistentSettings"), QStringLiteral("-1"))
            == larkpost::StoreWrite::Written);
    {
        clsPostrider p(&s);
        QCOMPARE(p.property(property.toLatin1().constData()), missing);
    }
    QVERIFY(larkpost::WriteStoredSetting(name, text) == larkpost::StoreWrite::Written);
    clsPostrider p(&s);
    QCOMPARE(p.property(property.toLatin1().constData()), value);
    QCOMPARE(p.ErrorList(), QStringList());   // taken unchecked, nothing filed
}

// With host validation at 1, "mailhost" is refused, so the stored RemoteHost stays at the last
// accepted host. An empty host is then accepted and stored as empty text: stored() returns "" and
// not "<absent>".
void TestPersistence::refusedHostKeepsStoredHost()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    clsPostrider p(&s);
    p.setPersistentSettings(true);
    p.setSMTPHostValidation(1);
    p.setSMTPHost(QStringLiteral("mail.example.org"));
    p.setSMTPHost(QStringLiteral("mailhost"));
    QCOMPARE(stored("RemoteHost"), QStringLiteral("mail.example.org"));
    p.setSMTPHost(QString());
    QCOMPARE(stored("RemoteHost"), QString());
}

// The username is set after the password so that a store write follows it; the raw file must then
// hold neither the password text nor the word password in any letter case.
void TestPersistence::passwordNeverStored()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    clsPostrider p(&s);
    p.setPersistentSettings(true);
    p.setPassword(QStringLiteral("Sup3rSecretPw"));
    p.setUsername(QStringLiteral("anna"));
    QFile f(larkpost::StoredSettingsPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    QVERIFY(!all.contains("Sup3rSecretPw"));
    QVERIFY(!all.toLower().contains("password"));
}

// A hand-written store with the flag on and values that cannot be read as they stand. Expected:
// "twenty-five" gives the default port 25, an empty ConnectRetry the default 4, "maybe" false, the
// 13-digit MaxRecipients the default 100, " 30" reads as 30 and "1.6" as 2. The parent directory
// is made by hand because the file is written before any component exists.
void TestPersistence::junkStoreGivesDefaults()
{
    IsolatedConfig cfg;
    const QString path = larkpost::StoredSettingsPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray junk = "[Settings]\nPersistentSettings=-1\nRemotePort=twenty-five\nConnectRetry=\nUseAuthentication=maybe\n"
                            "MaxRecipients=9999999999999\nMessageTimeout= 30\nEncodeType=1.6\n";
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    larkpost::Winsock s;
    clsPostrider p(&s);
    QVERIFY(p.PersistentSettings());
    QCOMPARE(p.SMTPPort(), 25);
    QCOMPARE(p.ConnectRetry(), 4);
    QVERIFY(!p.UseAuthentication());
    QCOMPARE(p.MaxRecipients(), 100);
    QCOMPARE(p.MessageTimeout(), 30);
    QCOMPARE(p.EncodeType(), 2);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), junk);   // reading leaves the file as it was
}

// Turning persistence on creates the store file; its permission bits, masked with 0777, must be
// exactly 0600: read and write for the owner, nothing for group or others.
void TestPersistence::fileIsPrivate()
{
    IsolatedConfig cfg;
    larkpost::Winsock s;
    clsPostrider p(&s);
    p.setPersistentSettings(true);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(larkpost::StoredSettingsPath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
}

// Runs the command-line program twice as separate processes. The first turns persistence on and
// sets the port; the second gets no port option and must print, as JSON, the 2525 the first one
// stored. Each run has 30 seconds to finish and must exit with 0; trimmed() drops the line end
// after the JSON.
void TestPersistence::throughPostrider()
{
    IsolatedConfig cfg;
    QProcess first;
    first.start(larkpost::test::postriderPath(),
                {QStringLiteral("--PersistentSettings=true"), QStringLiteral("--SMTPPort=2525"), QStringLiteral("Get"),
                 QStringLiteral("SMTPPort")});
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitCode(), 0);
    QProcess second;
    second.start(larkpost::test::postriderPath(), {QStringLiteral("--json"), QStringLiteral("Get"), QStringLiteral("SMTPPort")});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("{\"operation\":\"Get\",\"name\":\"SMTPPort\",\"result\":2525}"));
}

// Builds main() with a QCoreApplication and no GUI, then runs every private slot above as a test.
QTEST_GUILESS_MAIN(TestPersistence)
#include "tst_persistence.moc"
