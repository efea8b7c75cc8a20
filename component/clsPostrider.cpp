// Creation, properties, the error collection and the utility operations of the component.
// Send and its checks live in send.cpp, the dialogue in smtpsession.cpp.

#include "component/clsPostrider_p.h"

#include "component/addresslists.h"
#include "text/ansi.h"
#include "mime/attachments.h"
#include "mime/encoders.h"
#include "mime/headertext.h"
#include "mime/messagewriter.h"
#include "resolver/lookupjobs.h"
#include "resolver/nameservices.h"
#include "smtp/smtpsession.h"
#include "text/textutil.h"
#include "platform/settingsstore.h"
#include "platform/winsock.h"
#include "resolver/hostlookup.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <algorithm>
#include <limits>
#include <cmath>

using namespace larkpost;

namespace {

// The address of name (trimmed in place), giving up after ConnectTimeout: a silent DNS
// server must not hold the caller for the system resolver's own retries.
QString LookUpHost(clsPostriderPrivate &d, QString &name)
{
    // A stored ConnectTimeout is taken unchecked; keep the wait within the property's range.
    const int seconds = std::clamp(d.connection.connectTimeout, 1, 120);
    // HostAddressWithin reports through timedOut whether the wait ran out. Only that case raises a
    // Status line; any other empty result returns without one.
    bool timedOut = false;
    // The clamped seconds become milliseconds here: the default 40 gives 40000 ms, and the cap of
    // 120 keeps the product at 120000, well inside int.
    const QString address = HostAddressWithin(d.services, name, seconds * 1000, &timedOut);
    if (timedOut)
        d.status(QStringLiteral("No answer for host ") + Printable(name.trimmed()) + QStringLiteral(" within ")
                 + QString::number(seconds) + QStringLiteral(" s"));
    // Callers treat an empty result as failure: HostCheck's mode 3 refuses the host, and Ping
    // returns false without sending an echo.
    return address;
}

} // namespace

// The socket may be nullptr. Every session signal is forwarded with q as the context object, so
// the connections end when the public component is destroyed.
clsPostriderPrivate::clsPostriderPrivate(clsPostrider *q_, Winsock *socket)
    : q(q_), services(std::make_shared<NameServices>()), session(new SmtpSession(socket))
{
    // Taken back from the session rather than from the argument, so it names the socket actually
    // in use even when nullptr was passed in.
    sckMail = session->socket();
    session->setNameServices(services);
    QObject::connect(session, &SmtpSession::status, q, [this](const QString &text) { Q_EMIT q->Status(text); });
    QObject::connect(session, &SmtpSession::progress, q, [this](int percent) { Q_EMIT q->Progress(percent); });
    // Writes the member directly, past setSMTPHost's checks and WriteSetting. The host the session
    // chose, for example a mail exchanger used for an empty SMTPHost, becomes the property value
    // without being stored.
    QObject::connect(session, &SmtpSession::hostChosen, q, [this](const QString &host) { connection.smtpHost = host; });
    QObject::connect(session, &SmtpSession::failed, q, [this](const Outcome &outcome) {
        // A quiet outcome raises nothing and leaves ErrorList exactly as it was.
        if (outcome.quiet)
            return;
        // AddError drops duplicates, so a session message equal to one already filed by a setter
        // appears once in the explanation.
        for (const QString &m : outcome.messages)
            AddError(m);
        // The text is built before the list is cleared. A slot of SendFailed therefore sees an
        // empty ErrorList, and the next Send starts without the old messages.
        const QString text = explanation();
        ErrorList.clear();
        Q_EMIT q->SendFailed(text);
    });
    QObject::connect(session, &SmtpSession::finished, q, [this](const Outcome &outcome) {
        lastOutcome = outcome;
        // std::exchange clears sending whatever the outcome. SendSuccesful is raised only when
        // sending was set and the outcome is ok, so a session that finishes while no send is
        // marked raises nothing.
        if (std::exchange(sending, false) && outcome.ok())
            Q_EMIT q->SendSuccesful();
    });
}

clsPostriderPrivate::~clsPostriderPrivate()
{
    // Unfinished requests are aborted first, and only then is the session abandoned.
    AbortRequests();
    // Says QUIT between transactions without waiting for the answer; drops the connection
    // inside one. A session still on the stack deletes itself once it is left.
    session->abandon();
}

void clsPostriderPrivate::setNameServices(std::shared_ptr<NameServices> given)
{
    // A null argument is replaced by a fresh NameServices, so services is never null. The session
    // is handed the same shared object, so lookups from the component and from the session go to
    // one place.
    services = given ? std::move(given) : std::make_shared<NameServices>();
    session->setNameServices(services);
}

// Delegates with a null socket, so the session makes the connection object itself.
clsPostrider::clsPostrider(QObject *parent) : clsPostrider(nullptr, parent) {}

clsPostrider::clsPostrider(Winsock *WinSck, QObject *parent)
    : QObject(parent), d(std::make_unique<clsPostriderPrivate>(this, WinSck))
{
    // Stored settings are read first, and the checks below correct what they load. Stored values
    // bypass the setters' range checks.
    d->ReadStoredSettings();
    // A stored MaxRecipients of 0 or below would refuse every send, so it falls back to the
    // ComponentOptions default.
    if (d->options.maxRecipients < 1)
        d->options.maxRecipients = ComponentOptions().maxRecipients;
    // Computed once here; later changes of the machine's time zone do not reach the Date header.
    d->TimeZoneOffset = LocalTimeZoneOffset();
}

// PersistentSettings says whether the others are read. They are taken as stored: no range,
// host or address checks, nothing filed.
void clsPostriderPrivate::ReadStoredSettings()
{
    // PersistentSettings is read before the rest because it decides whether they are read at all;
    // a stored 0 stops here with every other option at its default.
    TakeStoredText(*this, Setting::PersistentSettings, ReadSetting(Setting::PersistentSettings));
    if (options.persistentSettings == 0)
        return;
    // Walks every Setting value by index from 0 to kSettingCount - 1, skipping PersistentSettings,
    // which was already taken.
    for (int i = 0; i < kSettingCount; ++i) {
        const auto s = Setting(i);
        if (s != Setting::PersistentSettings)
            TakeStoredText(*this, s, ReadSetting(s));
    }
}

clsPostrider::~clsPostrider() = default;

// ---- error collection ----

void clsPostriderPrivate::AddError(const QString &text)
{
    // Keeps the first filing of a text and its place. Filing the same message twice leaves one
    // entry, so ErrorList stays oldest first, each message once.
    if (!ErrorList.contains(text))
        ErrorList.append(text);
}

// Removes every entry equal to the message's text, so a setter given a good value clears what a
// bad one filed earlier.
void clsPostriderPrivate::RemoveError(Msg m) { ErrorList.removeAll(MessageText(m)); }

QString clsPostriderPrivate::explanation() const
{
    QString text;
    // Each message is followed by CR LF: "A" and "B" give "A\r\nB\r\n", and an empty list gives
    // "".
    for (const QString &m : ErrorList)
        text += m + QLatin1String("\r\n");
    return text;
}

void clsPostriderPrivate::status(const QString &text) { Q_EMIT q->Status(text); }

// ---- settings ----

QString clsPostriderPrivate::ReadSetting(Setting s) const
{
    // DefaultText supplies the value when the store holds nothing for this setting.
    return ReadStoredSetting(SettingName(s), DefaultText(s));
}

void clsPostriderPrivate::WriteSetting(Setting s, const QString &text)
{
    QString refusal;
    // Writes only while persistence is on, or for PersistentSettings itself, so switching
    // persistence off is stored too. Only a Refused write is reported, through Status.
    if ((options.persistentSettings != 0 || s == Setting::PersistentSettings)
        && WriteStoredSetting(SettingName(s), text, &refusal) == StoreWrite::Refused)
        status(QStringLiteral("Settings not saved: ") + Printable(StoredSettingsPath(), 4096) + QLatin1Char(' ') + refusal);
}

// ---- list properties ----

void clsPostriderPrivate::ValidateList(const QString &text, Msg error)
{
    // The old message is removed first, so a corrected list clears it. With validation off (any
    // value other than 1) the list then counts as valid.
    RemoveError(error);
    if (options.emailAddressValidation != 1)
        return;
    // Checks the text as given, split again, rather than the cleaned list. An empty text gives no
    // pieces and so passes.
    for (const QString &piece : SplitList(text, Delimiter)) {
        if (!larkpost::IsValidEmailAddress(piece)) {
            AddError(error);
            // The first invalid piece files the message and ends the check; a second bad address
            // adds nothing.
            return;
        }
    }
}

// JoinList with the same delimiter rebuilds the text from the cleaned entries, so surrounding
// spaces given to the setter do not come back.
QString clsPostrider::Recipient() const { return JoinList(d->message.to, d->Delimiter); }
QString clsPostrider::RecipientDisplayName() const { return JoinList(d->message.toNames, d->Delimiter); }
QString clsPostrider::CcRecipient() const { return JoinList(d->message.cc, d->Delimiter); }
QString clsPostrider::CcDisplayName() const { return JoinList(d->message.ccNames, d->Delimiter); }
QString clsPostrider::BccRecipient() const { return JoinList(d->BccRecipientList, d->Delimiter); }

void clsPostrider::setRecipient(const QString &v)
{
    d->message.to = SplitList(v, d->Delimiter);
    CleanList(d->message.to);
    d->ValidateList(v, Msg::Recipient);
}

void clsPostrider::setRecipientDisplayName(const QString &v)
{
    // Display names are cleaned but never validated; they pair with addresses by position, so an
    // empty piece keeps the pairing.
    d->message.toNames = SplitList(v, d->Delimiter);
    CleanList(d->message.toNames);
}

void clsPostrider::setCcRecipient(const QString &v)
{
    d->message.cc = SplitList(v, d->Delimiter);
    CleanList(d->message.cc);
    d->ValidateList(v, Msg::Cc);
}

void clsPostrider::setCcDisplayName(const QString &v)
{
    d->message.ccNames = SplitList(v, d->Delimiter);
    CleanList(d->message.ccNames);
}

void clsPostrider::setBccRecipient(const QString &v)
{
    d->BccRecipientList = SplitList(v, d->Delimiter);
    CleanList(d->BccRecipientList);
    d->ValidateList(v, Msg::Bcc);
}

// ---- attachments ----

QString clsPostrider::Attachment() const { return JoinList(d->AttachmentList, d->Delimiter); }

void clsPostrider::setAttachment(const QString &v)
{
    // AttachmentCount counts every piece, including ones that fail the check below. The totals are
    // reset before any file is looked at.
    d->AttachmentList = SplitList(v, d->Delimiter);
    d->AttachmentCount = int(d->AttachmentList.size());
    d->AttachmentTotalSize = 0;
    d->AttachmentNameChars = 0;
    d->RemoveError(Msg::Attach);
    if (d->AttachmentCount == 0)
        return;
    // Names and embedded flags are sized to the list before the loop, so index i of each matches
    // path i.
    d->AttachmentNames = QStringList(d->AttachmentList.size(), QString());
    d->AttachmentEmbedded = QList<bool>(d->AttachmentList.size(), false);
    for (qsizetype i = 0; i < d->AttachmentList.size(); ++i) {
        const QString &path = d->AttachmentList.at(i);
        // The first unusable path files Msg::Attach and stops. For "a.txt;missing" the count is 2,
        // the first name and its size are filled, and the second name stays empty.
        if (!IsAttachableFile(path)) {
            d->AddError(Msg::Attach);
            return;
        }
        d->AttachmentNames[i] = AttachmentFileName(path);
        d->AttachmentTotalSize += QFileInfo(path).size();
        d->AttachmentNameChars += d->AttachmentNames.at(i).size();
    }
}

// ---- plain properties ----

bool clsPostrider::AsHTML() const { return d->message.asHTML; }
void clsPostrider::setAsHTML(bool v) { d->message.asHTML = v; }
int clsPostrider::ConnectRetry() const { return d->connection.connectRetry; }
int clsPostrider::ConnectTimeout() const { return d->connection.connectTimeout; }
QString clsPostrider::ContentBase() const { return d->message.contentBase; }
QString clsPostrider::Delimiter() const { return d->Delimiter; }
int clsPostrider::EmailAddressValidation() const { return d->options.emailAddressValidation; }
int clsPostrider::EncodeType() const { return d->message.encodeType; }
QString clsPostrider::from() const { return d->message.from; }
QString clsPostrider::FromDisplayName() const { return d->message.fromDisplayName; }
int clsPostrider::MaxRecipients() const { return d->options.maxRecipients; }
QString clsPostrider::Message() const { return d->message.body; }
int clsPostrider::MessageTimeout() const { return d->connection.messageTimeout; }
QString clsPostrider::Password() const { return d->connection.password; }
void clsPostrider::setPassword(const QString &v) { d->connection.password = v; }
bool clsPostrider::PersistentSettings() const { return d->options.persistentSettings != 0; }
int clsPostrider::Priority() const { return d->message.priority; }
bool clsPostrider::Receipt() const { return d->message.receipt; }
void clsPostrider::setReceipt(bool v) { d->message.receipt = v; }
QString clsPostrider::ReplyToAddress() const { return d->message.replyTo; }
QString clsPostrider::POP3Host() const { return d->connection.pop3Host; }
QString clsPostrider::SMTPHost() const { return d->connection.smtpHost; }
int clsPostrider::SMTPHostValidation() const { return d->options.smtpHostValidation; }
int clsPostrider::SMTPPort() const { return d->connection.smtpPort; }
QString clsPostrider::Subject() const { return d->message.subject; }
void clsPostrider::setSubject(const QString &v) { d->message.subject = v; }
bool clsPostrider::UseAuthentication() const { return d->connection.useAuthentication; }
bool clsPostrider::UsePopAuthentication() const { return d->connection.usePopAuthentication; }
QString clsPostrider::Username() const { return d->connection.username; }
int clsPostrider::TLSMode() const { return d->connection.tlsMode; }
QString clsPostrider::CACertificates() const { return d->connection.caCertificates; }
QString clsPostrider::AuthMechanism() const { return d->connection.authMechanism; }
QString clsPostrider::AccessToken() const { return d->connection.accessToken; }
void clsPostrider::setAccessToken(const QString &v) { d->connection.accessToken = v; }
int clsPostrider::POP3Port() const { return d->connection.pop3Port; }
QStringList clsPostrider::ErrorList() const { return d->ErrorList; }
bool clsPostrider::MessageHas8Bit() const { return d->MessageHas8Bit; }
QString clsPostrider::PriorityText() const { return d->message.priorityText; }
QString clsPostrider::TimeZoneOffset() const { return d->TimeZoneOffset; }
int clsPostrider::AttachmentCount() const { return d->AttachmentCount; }
qint64 clsPostrider::AttachmentTotalSize() const { return d->AttachmentTotalSize; }
qint64 clsPostrider::AttachmentNameChars() const { return d->AttachmentNameChars; }
QStringList clsPostrider::AttachmentNames() const { return d->AttachmentNames; }

void clsPostrider::setConnectRetry(int v)
{
    if (v >= 1 && v <= 20)
        d->connection.connectRetry = v;
    d->WriteSetting(Setting::ConnectRetry, BlankSigned(v));
}

void clsPostrider::setConnectTimeout(int v)
{
    if (v >= 1 && v <= 120)
        d->connection.connectTimeout = v;
    d->WriteSetting(Setting::ConnectTimeout, BlankSigned(v));
}

void clsPostrider::setContentBase(const QString &v)
{
    // An empty base is stored as is, with no scheme or slash added.
    if (v.isEmpty()) {
        d->message.contentBase = v;
        return;
    }
    QString t = v;
    t.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!t.contains(QLatin1String("http://"), Qt::CaseInsensitive))
        t.prepend(QLatin1String("http://"));
    if (!t.endsWith(QLatin1Char('/')))
        t.append(QLatin1Char('/'));
    d->message.contentBase = t;
}

// Only the first character is kept. An empty text gives an empty delimiter, and later list
// properties are then taken whole as one entry.
void clsPostrider::setDelimiter(const QString &v) { d->Delimiter = v.left(1); }

void clsPostrider::setEmailAddressValidation(int v)
{
    d->options.emailAddressValidation = v;
    d->WriteSetting(Setting::EmailValidation, BlankSigned(v));
}

void clsPostrider::setEncodeType(int v)
{
    d->message.encodeType = v;
    d->WriteSetting(Setting::EncodeType, BlankSigned(v));
}

void clsPostrider::setFrom(const QString &v)
{
    // The trimmed address is stored, but validation and the stored setting use the text as given.
    d->message.from = TrimBlanks(v);
    d->ValidateList(v, Msg::Sender);
    d->WriteSetting(Setting::From, v);
}

void clsPostrider::setFromDisplayName(const QString &v)
{
    d->message.fromDisplayName = TrimBlanks(v);
    d->WriteSetting(Setting::FromDisplayName, v);
}

void clsPostrider::setMaxRecipients(int v)
{
    // The absolute value of the most negative int does not exist; clamp it.
    d->options.maxRecipients = v == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(v);
    // Stores the normalised value, so -30 is saved and read back as 30.
    d->WriteSetting(Setting::MaxRecipients, QString::number(d->options.maxRecipients));
}

void clsPostrider::setMessage(const QString &v)
{
    // The prepared body replaces the given text. messageWire is reset so that a form prepared from
    // the previous body is not reused, and the 8-bit flag is taken from the prepared text.
    d->message.body = PrepareBodyLines(v);
    d->messageWire.reset();
    d->MessageHas8Bit = HasEightBitText(d->message.body);
}

void clsPostrider::setMessageTimeout(int v)
{
    d->connection.messageTimeout = v == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(v);
    d->WriteSetting(Setting::MessageTimeout, BlankSigned(v));
}

void clsPostrider::setPersistentSettings(bool v)
{
    // Kept as -1 or 0; PersistentSettings() tests for non-zero.
    d->options.persistentSettings = v ? -1 : 0;
    d->WriteSetting(Setting::PersistentSettings, FlagText(v));
}

void clsPostrider::setPriority(int v)
{
    d->message.priority = v;
    // Values other than 1, 3 and 5 are stored, but priorityText keeps whatever it held before.
    if (v == 1)
        d->message.priorityText = QStringLiteral("High");
    else if (v == 3)
        d->message.priorityText = QStringLiteral("Normal");
    else if (v == 5)
        d->message.priorityText = QStringLiteral("Low");
}

void clsPostrider::setReplyToAddress(const QString &v)
{
    d->message.replyTo = TrimBlanks(v);
    // A local part beyond ASCII cannot be written without SMTPUTF8; a domain can (IDNA).
    d->RemoveError(Msg::ReplyTo);
    // An empty Reply-To is allowed and files nothing.
    if (!d->message.replyTo.isEmpty() && !IsWritableHeaderAddress(d->message.replyTo))
        d->AddError(Msg::ReplyTo);
}

void clsPostriderPrivate::HostCheck(const QString &given, QString &member, Msg error, Setting setting)
{
    QString text = given;
    // NUL characters are removed before any check, and the stored and written host is this
    // stripped text, not trimmed.
    text.remove(QChar(0));
    bool acceptable = true;
    // An empty text is always accepted, so any mode can clear the host.
    if (!text.isEmpty()) {
        switch (options.smtpHostValidation) {
        case 1:
            acceptable = IsValidDomain(text);
            break;
        case 2: {
            // Ping rewrites its Address argument with the replying address, so it gets a copy and
            // the given name is what is stored.
            QString address = text, rtt, size;
            bool match = false;
            acceptable = q->Ping(address, rtt, size, match);
            break;
        }
        case 3: {
            // LookUpHost trims its argument in place; the copy keeps text untouched.
            QString name = text;
            acceptable = !LookUpHost(*this, name).isEmpty();
            break;
        }
        // An unknown mode, like 0, accepts the text unchecked.
        default:
            break;
        }
    }
    // On refusal the member and the stored setting keep their previous values; only the message is
    // filed.
    if (!acceptable) {
        AddError(error);
        return;
    }
    WriteSetting(setting, text);
    RemoveError(error);
    member = text;
}

void clsPostrider::setPOP3Host(const QString &v) { d->HostCheck(v, d->connection.pop3Host, Msg::Pop3Host, Setting::Pop3Host); }

void clsPostrider::setSMTPHost(const QString &v) { d->HostCheck(v, d->connection.smtpHost, Msg::SmtpHost, Setting::RemoteHost); }

void clsPostrider::setSMTPHostValidation(int v)
{
    d->options.smtpHostValidation = v;
    d->WriteSetting(Setting::SMTPHostValidation, BlankSigned(v));
    // Re-checks the current host under the new mode, passing a copy because HostCheck assigns into
    // the member the argument would otherwise be. If the host is refused, it is kept and the
    // message is filed.
    if (!d->connection.smtpHost.isEmpty())
        setSMTPHost(QString(d->connection.smtpHost));
}

void clsPostrider::setSMTPPort(int v)
{
    // SMTPPort and POP3Port file the same Msg::Port, so a valid value for either removes a message
    // filed by the other.
    if (v >= 1 && v <= 65535) {
        d->connection.smtpPort = v;
        d->WriteSetting(Setting::RemotePort, BlankSigned(v));
        d->RemoveError(Msg::Port);
    } else {
        d->AddError(Msg::Port);
    }
}

void clsPostrider::setPOP3Port(int v)
{
    // 0 means the standard port; anything else outside 1..65535 is not a port.
    if (v >= 0 && v <= 65535) {
        d->connection.pop3Port = v;
        d->WriteSetting(Setting::Pop3Port, BlankSigned(v));
        d->RemoveError(Msg::Port);
    } else {
        d->AddError(Msg::Port);
    }
}

void clsPostrider::setUseAuthentication(bool v)
{
    d->connection.useAuthentication = v;
    d->WriteSetting(Setting::UseAuthentication, FlagText(v));
}

void clsPostrider::setUsePopAuthentication(bool v)
{
    d->connection.usePopAuthentication = v;
    d->WriteSetting(Setting::UsePopAuthentication, FlagText(v));
}

void clsPostrider::setUsername(const QString &v)
{
    d->connection.username = v;
    d->WriteSetting(Setting::Username, v);
}

void clsPostrider::setTLSMode(int v)
{
    if (v < 0 || v > 2) {
        d->AddError(Msg::TlsMode);
        return;
    }
    d->connection.tlsMode = v;
    d->RemoveError(Msg::TlsMode);
    d->WriteSetting(Setting::TLSMode, BlankSigned(v));
}

void clsPostrider::setCACertificates(const QString &v)
{
    d->RemoveError(Msg::CaCertificates);
    d->connection.caCertificates = v;
    // A path with no PEM certificate files the message, but the path is still kept and written to
    // the settings store.
    if (!v.isEmpty() && QSslCertificate::fromPath(v, QSsl::Pem).isEmpty())
        d->AddError(Msg::CaCertificates);
    d->WriteSetting(Setting::CACertificates, v);
}

void clsPostrider::setAuthMechanism(const QString &v)
{
    // Normalised before storing: " xoauth2 " becomes "XOAUTH2".
    d->connection.authMechanism = v.trimmed().toUpper();
    d->WriteSetting(Setting::AuthMechanism, d->connection.authMechanism);
}

// ---- utility operations ----

QString clsPostrider::GetContentType(const QString &strFile, const QString &strDefault)
{
    return larkpost::GetContentType(strFile, strDefault);
}

// LookUpHost trims the caller's string in place, as the header promises.
QString clsPostrider::GetIPAddress(QString &sHostName) { return LookUpHost(*d, sHostName); }

QString clsPostrider::GetIPHost() { return d->services->LocalHostName(); }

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
    const QString host = d->services->MXQuery(domain, &error);
    // Any error text means failure: it goes out as a Status line and "" is returned, whatever host
    // may have come back.
    if (!error.isEmpty()) {
        Q_EMIT Status(Printable(error));
        return QString();
    }
    return host;
}

bool clsPostrider::Ping(QString &Address, QString &RoundTripTime, QString &DataSize, bool &DataMatch)
{
    // A dotted address is used as is; a name is resolved, and on that path Address is also trimmed
    // in place. A name that does not resolve returns false before any echo.
    const QString target = IsIPAddress(Address) ? Address : LookUpHost(*d, Address);
    if (target.isEmpty())
        return false;

    // 32 bytes of 1..255: never 0, so the echoed text ends at the first NUL after it.
    QByteArray data(32, Qt::Uninitialized);
    for (char &b : data)
        b = char(int(std::nearbyint(QRandomGenerator::system()->generateDouble() * 254.0 + 1.0)));

    const quint32 destination = resolver::IpToLong(target);
    const resolver::EchoReply reply = d->services->Echo(destination, data, 255);

    RoundTripTime = QString::number(reply.roundTripMs);
    const auto *a = reinterpret_cast<const unsigned char *>(&reply.address);
    // The four bytes of the reply address are printed in memory order.
    Address = QStringLiteral("%1.%2.%3.%4").arg(a[0]).arg(a[1]).arg(a[2]).arg(a[3]);
    DataSize = QString::number(reply.dataSize) + QStringLiteral(" bytes");
    // The echoed text ends at the first NUL, since the sent data never holds one.
    const qsizetype nul = reply.data.indexOf('\0');
    const QByteArray echoed = nul >= 0 ? reply.data.left(nul) : reply.data;
    // When nothing came back, DataMatch keeps the caller's value; otherwise both sides are decoded
    // and compared case-insensitively.
    if (!echoed.isEmpty())
        DataMatch = fromAnsi(echoed).compare(fromAnsi(data), Qt::CaseInsensitive) == 0;
    // Success needs both status 0 and a reply from the address that was pinged; a reply from any
    // other address returns false.
    return reply.status == 0 && reply.address == destination;
}
