// Creation, properties, the error collection and the utility operations of the component.
// The SMTP session lives in session.cpp.

#include "component/clsPostrider.h"

#include "component/addresslists.h"
#include "component/ansi.h"
#include "component/attachments.h"
#include "component/encoders.h"
#include "component/headertext.h"
#include "component/messagewriter.h"
#include "component/random.h"
#include "component/textutil.h"
#include "platform/settingsstore.h"
#include "resolver/hostlookup.h"
#include "resolver/mxquery.h"

#include <QFileInfo>
#include <QSslCertificate>
#include <limits>
#include <cmath>

using namespace larkpost;

namespace {

const QString kRecipientMsg = QStringLiteral("Missing or Invalid Recipient E-mail Address");
const QString kCcMsg = QStringLiteral("Invalid Cc: Recipient E-mail Address");
const QString kBccMsg = QStringLiteral("Invalid Bcc: Recipient E-mail Address");
const QString kSenderMsg = QStringLiteral("Missing or Invalid Sender E-mail Address");
const QString kSmtpHostMsg = QStringLiteral("Invalid or Missing SMTP Host Name");
const QString kPop3HostMsg = QStringLiteral("Invalid or Missing POP3 Host Name");
const QString kReplyToMsg = QStringLiteral("Invalid Reply-To E-mail Address");
const QString kPortMsg = QStringLiteral("Invalid Remote Port");
const QString kAttachMsg = QStringLiteral("The file you tried to attach does not exist");

// " 25" / "-30": the stored form of integers that carry a sign position.
QString BlankSigned(int v)
{
    return v >= 0 ? QLatin1Char(' ') + QString::number(v) : QString::number(v);
}

QString FlagText(bool v) { return v ? QStringLiteral("-1") : QStringLiteral("0"); }

// A stored integer; text that does not convert (a hand-edited store) gives the default.
int IntFromText(const QString &text, int def)
{
    const QString t = text.trimmed();
    bool ok = false;
    const int v = t.toInt(&ok);
    if (ok)
        return v;
    const double d = t.toDouble(&ok);
    if (ok && std::isfinite(d) && d >= -2147483648.0 && d <= 2147483647.0)
        return int(std::nearbyint(d));
    return def;
}

bool FlagFromText(const QString &text, bool def)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double d = t.toDouble(&ok);
    if (ok && std::isfinite(d))
        return d != 0.0;
    return def;
}

} // namespace

clsPostrider::clsPostrider(Winsock *WinSck, QObject *parent) : QObject(parent), sckMail(WinSck)
{
    connect(sckMail, &Winsock::Connected, this, &clsPostrider::OnSocketConnect);
    connect(sckMail, &Winsock::Closed, this, &clsPostrider::OnSocketClose);
    connect(sckMail, &Winsock::DataArrival, this, &clsPostrider::OnSocketDataArrival);
    connect(sckMail, &Winsock::SendProgress, this, &clsPostrider::OnSocketSendProgress);
    connect(sckMail, &Winsock::Error, this, &clsPostrider::OnSocketError);
    connect(sckMail, &Winsock::Encrypted, this, &clsPostrider::OnSocketEncrypted);

    m_PersistentSettings = IntFromText(ReadSetting(QStringLiteral("PersistentSettings"), QStringLiteral("0")), 0);
    if (m_PersistentSettings != 0)
        ReadStoredSettings();
    if (m_MaxRecipients < 1)
        m_MaxRecipients = 100;
    m_TimeZoneOffset = LocalTimeZoneOffset();
}

void clsPostrider::ReadStoredSettings()
{
    // Taken as stored: no range, host or address checks, nothing filed.
    auto readInt = [this](const char *name, int def) {
        return IntFromText(ReadSetting(QLatin1String(name), QString::number(def)), def);
    };
    auto readFlag = [this](const char *name) {
        return FlagFromText(ReadSetting(QLatin1String(name), QStringLiteral("False")), false);
    };
    m_from = ReadSetting(QStringLiteral("From"), QString());
    m_FromDisplayName = ReadSetting(QStringLiteral("FromDisplayName"), QString());
    m_POP3Host = ReadSetting(QStringLiteral("Pop3Host"), QString());
    m_SMTPHost = ReadSetting(QStringLiteral("RemoteHost"), QString());
    m_SMTPPort = readInt("RemotePort", 25);
    m_SMTPHostValidation = readInt("SMTPHostValidation", 3);
    m_EmailAddressValidation = readInt("EmailValidation", 1);
    m_ConnectTimeout = readInt("ConnectTimeout", 40);
    m_MessageTimeout = readInt("MessageTimeout", 60);
    m_ConnectRetry = readInt("ConnectRetry", 4);
    m_EncodeType = readInt("EncodeType", 0);
    m_Username = ReadSetting(QStringLiteral("Username"), QString());
    m_UseAuthentication = readFlag("UseAuthentication");
    m_UsePopAuthentication = readFlag("UsePopAuthentication");
    m_MaxRecipients = readInt("MaxRecipients", 100);
    m_TLSMode = readInt("TLSMode", 0);
    m_CACertificates = ReadSetting(QStringLiteral("CACertificates"), QString());
    m_AuthMechanism = ReadSetting(QStringLiteral("AuthMechanism"), QString());
}

clsPostrider::~clsPostrider()
{
    if (sckMail->State() != Winsock::sckClosed)
        CloseConnection();
}

// ---- error collection ----

void clsPostrider::AddError(const QString &message)
{
    for (const QString &m : std::as_const(m_ErrorList))
        if (m == message)
            return;
    m_ErrorList.append(message);
}

void clsPostrider::RemoveError(const QString &message)
{
    m_ErrorList.removeIf([&](const QString &m) { return m.compare(message, Qt::CaseInsensitive) == 0; });
}

// ---- settings ----

QString clsPostrider::ReadSetting(const QString &name, const QString &def) const
{
    return ReadStoredSetting(name, def);
}

void clsPostrider::WriteSetting(const QString &name, const QString &text)
{
    if (m_PersistentSettings != 0 || name == QLatin1String("PersistentSettings"))
        WriteStoredSetting(name, text);
}

// ---- list properties ----

void clsPostrider::ValidateList(const QString &text, const QString &message)
{
    RemoveError(message);
    if (m_EmailAddressValidation != 1)
        return;
    for (const QString &piece : SplitList(text, m_Delimiter)) {
        if (!larkpost::IsValidEmailAddress(piece)) {
            AddError(message);
            return;
        }
    }
}

QString clsPostrider::Recipient() const { return JoinList(RecipientList, m_Delimiter); }
QString clsPostrider::RecipientDisplayName() const { return JoinList(RecipientDisplayNameList, m_Delimiter); }
QString clsPostrider::CcRecipient() const { return JoinList(CcRecipientList, m_Delimiter); }
QString clsPostrider::CcDisplayName() const { return JoinList(CcDisplayNameList, m_Delimiter); }
QString clsPostrider::BccRecipient() const { return JoinList(BccRecipientList, m_Delimiter); }

void clsPostrider::setRecipient(const QString &v)
{
    RecipientList = SplitList(v, m_Delimiter);
    CleanList(RecipientList);
    ValidateList(v, kRecipientMsg);
}

void clsPostrider::setRecipientDisplayName(const QString &v)
{
    RecipientDisplayNameList = SplitList(v, m_Delimiter);
    CleanList(RecipientDisplayNameList);
}

void clsPostrider::setCcRecipient(const QString &v)
{
    CcRecipientList = SplitList(v, m_Delimiter);
    CleanList(CcRecipientList);
    ValidateList(v, kCcMsg);
}

void clsPostrider::setCcDisplayName(const QString &v)
{
    CcDisplayNameList = SplitList(v, m_Delimiter);
    CleanList(CcDisplayNameList);
}

void clsPostrider::setBccRecipient(const QString &v)
{
    BccRecipientList = SplitList(v, m_Delimiter);
    CleanList(BccRecipientList);
    ValidateList(v, kBccMsg);
}

// ---- attachments ----

QString clsPostrider::Attachment() const { return JoinList(AttachmentList, m_Delimiter); }

void clsPostrider::setAttachment(const QString &v)
{
    AttachmentList = SplitList(v, m_Delimiter);
    m_AttachmentCount = int(AttachmentList.size());
    m_AttachmentTotalSize = 0;
    m_AttachmentNameChars = 0;
    RemoveError(kAttachMsg);
    if (m_AttachmentCount == 0)
        return;
    m_AttachmentNames = QStringList(AttachmentList.size(), QString());
    AttachmentEmbedded = QList<bool>(AttachmentList.size(), false);
    for (qsizetype i = 0; i < AttachmentList.size(); ++i) {
        const QString &path = AttachmentList.at(i);
        if (!IsAttachableFile(path)) {
            AddError(kAttachMsg);
            return;
        }
        m_AttachmentNames[i] = AttachmentFileName(path);
        m_AttachmentTotalSize += QFileInfo(path).size();
        m_AttachmentNameChars += m_AttachmentNames.at(i).size();
    }
}

// ---- plain properties ----

void clsPostrider::setConnectRetry(int v)
{
    if (v >= 1 && v <= 20)
        m_ConnectRetry = v;
    WriteSetting(QStringLiteral("ConnectRetry"), BlankSigned(v));
}

void clsPostrider::setConnectTimeout(int v)
{
    if (v >= 1 && v <= 120)
        m_ConnectTimeout = v;
    WriteSetting(QStringLiteral("ConnectTimeout"), BlankSigned(v));
}

void clsPostrider::setContentBase(const QString &v)
{
    if (v.isEmpty()) {
        m_ContentBase = v;
        return;
    }
    QString t = v;
    t.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!t.contains(QLatin1String("http://"), Qt::CaseInsensitive))
        t.prepend(QLatin1String("http://"));
    if (!t.endsWith(QLatin1Char('/')))
        t.append(QLatin1Char('/'));
    m_ContentBase = t;
}

void clsPostrider::setDelimiter(const QString &v) { m_Delimiter = v.left(1); }

void clsPostrider::setEmailAddressValidation(int v)
{
    m_EmailAddressValidation = v;
    WriteSetting(QStringLiteral("EmailValidation"), BlankSigned(v));
}

void clsPostrider::setEncodeType(int v)
{
    m_EncodeType = v;
    WriteSetting(QStringLiteral("EncodeType"), BlankSigned(v));
}

void clsPostrider::setFrom(const QString &v)
{
    m_from = TrimBlanks(v);
    ValidateList(v, kSenderMsg);
    WriteSetting(QStringLiteral("From"), v);
}

void clsPostrider::setFromDisplayName(const QString &v)
{
    m_FromDisplayName = TrimBlanks(v);
    WriteSetting(QStringLiteral("FromDisplayName"), v);
}

void clsPostrider::setMaxRecipients(int v)
{
    // The absolute value of the most negative int does not exist; clamp it.
    m_MaxRecipients = v == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(v);
    WriteSetting(QStringLiteral("MaxRecipients"), QString::number(m_MaxRecipients));
}

void clsPostrider::setMessage(const QString &v)
{
    m_Message = PrepareBodyLines(v);
    m_MessageHas8Bit = HasEightBitText(m_Message);
}

void clsPostrider::setMessageTimeout(int v)
{
    m_MessageTimeout = v == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(v);
    WriteSetting(QStringLiteral("MessageTimeout"), BlankSigned(v));
}

void clsPostrider::setPersistentSettings(bool v)
{
    m_PersistentSettings = v ? -1 : 0;
    WriteSetting(QStringLiteral("PersistentSettings"), FlagText(v));
}

void clsPostrider::setPriority(int v)
{
    m_Priority = v;
    if (v == 1)
        m_PriorityText = QStringLiteral("High");
    else if (v == 3)
        m_PriorityText = QStringLiteral("Normal");
    else if (v == 5)
        m_PriorityText = QStringLiteral("Low");
}

void clsPostrider::setReplyToAddress(const QString &v)
{
    m_ReplyToAddress = TrimBlanks(v);
    // A local part beyond ASCII cannot be written without SMTPUTF8; a domain can (IDNA).
    RemoveError(kReplyToMsg);
    if (!m_ReplyToAddress.isEmpty() && !IsWritableHeaderAddress(m_ReplyToAddress))
        AddError(kReplyToMsg);
}

void clsPostrider::HostCheck(const QString &given, QString &member, const QString &message, const QString &valueName)
{
    QString text = given;
    text.remove(QChar(0));
    bool acceptable = true;
    if (!text.isEmpty()) {
        switch (m_SMTPHostValidation) {
        case 1:
            acceptable = IsValidDomain(text);
            break;
        case 2: {
            QString address = text, rtt, size;
            bool match = false;
            acceptable = Ping(address, rtt, size, match);
            break;
        }
        case 3: {
            QString name = text;
            acceptable = !resolver::GetIPAddress(name).isEmpty();
            break;
        }
        default:
            break;
        }
    }
    if (!acceptable) {
        AddError(message);
        return;
    }
    WriteSetting(valueName, text);
    RemoveError(message);
    member = text;
}

void clsPostrider::setPOP3Host(const QString &v)
{
    HostCheck(v, m_POP3Host, kPop3HostMsg, QStringLiteral("Pop3Host"));
}

void clsPostrider::setSMTPHost(const QString &v)
{
    HostCheck(v, m_SMTPHost, kSmtpHostMsg, QStringLiteral("RemoteHost"));
}

void clsPostrider::setSMTPHostValidation(int v)
{
    m_SMTPHostValidation = v;
    WriteSetting(QStringLiteral("SMTPHostValidation"), BlankSigned(v));
    if (!m_SMTPHost.isEmpty())
        setSMTPHost(QString(m_SMTPHost));
}

void clsPostrider::setSMTPPort(int v)
{
    if (v >= 1 && v <= 65535) {
        m_SMTPPort = v;
        WriteSetting(QStringLiteral("RemotePort"), BlankSigned(v));
        RemoveError(kPortMsg);
    } else {
        AddError(kPortMsg);
    }
}

void clsPostrider::setUseAuthentication(bool v)
{
    m_UseAuthentication = v;
    WriteSetting(QStringLiteral("UseAuthentication"), FlagText(v));
}

void clsPostrider::setUsePopAuthentication(bool v)
{
    m_UsePopAuthentication = v;
    WriteSetting(QStringLiteral("UsePopAuthentication"), FlagText(v));
}

void clsPostrider::setUsername(const QString &v)
{
    m_Username = v;
    WriteSetting(QStringLiteral("Username"), v);
}

void clsPostrider::setTLSMode(int v)
{
    const QString message = QStringLiteral("Invalid TLS Mode");
    if (v < 0 || v > 2) {
        AddError(message);
        return;
    }
    m_TLSMode = v;
    RemoveError(message);
    WriteSetting(QStringLiteral("TLSMode"), BlankSigned(v));
}

void clsPostrider::setCACertificates(const QString &v)
{
    const QString message = QStringLiteral("No certificates could be read from the CA certificates file");
    RemoveError(message);
    m_CACertificates = v;
    if (!v.isEmpty() && QSslCertificate::fromPath(v, QSsl::Pem).isEmpty())
        AddError(message);
    WriteSetting(QStringLiteral("CACertificates"), v);
}

void clsPostrider::setAuthMechanism(const QString &v)
{
    m_AuthMechanism = v.trimmed().toUpper();
    WriteSetting(QStringLiteral("AuthMechanism"), m_AuthMechanism);
}

// ---- utility operations ----

QString clsPostrider::GetContentType(const QString &strFile, const QString &strDefault)
{
    return larkpost::GetContentType(strFile, strDefault);
}

QString clsPostrider::GetIPAddress(QString &sHostName) { return resolver::GetIPAddress(sHostName); }

QString clsPostrider::GetIPHost() { return resolver::GetIPHost(); }

bool clsPostrider::IsValidEmailAddress(const QString &AddressString)
{
    return larkpost::IsValidEmailAddress(AddressString);
}

QString clsPostrider::DecodeBase64String(const QString &str2Decode)
{
    return larkpost::DecodeBase64String(str2Decode);
}

QString clsPostrider::MXQuery(const QString &IPDomain)
{
    const QString domain = TrimBlanks(IPDomain);
    Q_EMIT Status(domain.isEmpty() ? QStringLiteral("Performing MX Query")
                                   : QStringLiteral("Performing MX Query, Domain: ") + Printable(domain));
    QString error;
    const QString host = modMXQuery::DnsMXQuery(domain, &error);
    if (!error.isEmpty()) {
        Q_EMIT Status(Printable(error));
        return QString();
    }
    return host;
}

bool clsPostrider::Ping(QString &Address, QString &RoundTripTime, QString &DataSize, bool &DataMatch)
{
    const QString target = IsIPAddress(Address) ? Address : resolver::GetIPAddress(Address);
    if (target.isEmpty())
        return false;

    // 32 bytes of 1..255: never 0, so the echoed text ends at the first NUL after it.
    QByteArray data(32, Qt::Uninitialized);
    for (char &b : data)
        b = char(int(std::nearbyint(ComponentRandom().generateDouble() * 254.0 + 1.0)));

    const quint32 destination = resolver::IpToLong(target);
    const resolver::EchoReply reply = resolver::IcmpEcho(destination, data, 255);

    RoundTripTime = QString::number(reply.roundTripMs);
    const auto *a = reinterpret_cast<const unsigned char *>(&reply.address);
    Address = QStringLiteral("%1.%2.%3.%4").arg(a[0]).arg(a[1]).arg(a[2]).arg(a[3]);
    DataSize = QString::number(reply.dataSize) + QStringLiteral(" bytes");
    const qsizetype nul = reply.data.indexOf('\0');
    const QByteArray echoed = nul >= 0 ? reply.data.left(nul) : reply.data;
    if (!echoed.isEmpty())
        DataMatch = fromAnsi(echoed).compare(fromAnsi(data), Qt::CaseInsensitive) == 0;
    return reply.status == 0 && reply.address == destination;
}
