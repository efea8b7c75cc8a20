#pragma once
// clsPostrider: the mail sender component. A host creates it (with its own socket control or
// without one), sets properties, calls Send and follows the outcome through four signals.
// Setters never fail: they file fixed messages in ErrorList, which Send reports all at once
// through SendFailed.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include <postrider/postrider_global.h>

namespace larkpost {
class Winsock;
}
class clsPostriderPrivate;
class PostriderReply;

/// The mail sender component: sends one message per Send() through an SMTP server.
///
/// Set the properties, call Send(), and follow the outcome through the signals Status,
/// Progress, SendSuccesful and SendFailed, which are raised from inside the call. Setters
/// never fail: a bad value files a fixed English message in ErrorList() and usually keeps the
/// previous value; the next Send() then reports every filed message at once through
/// SendFailed instead of connecting. All properties are Qt properties, so a host can also set
/// them by name through QObject::setProperty().
/// \headerfile clsPostrider.h <postrider/clsPostrider.h>
class POSTRIDER_EXPORT clsPostrider : public QObject {
    Q_OBJECT
    /// The body is HTML (sent as text/html) rather than plain text. Default false.
    Q_PROPERTY(bool AsHTML READ AsHTML WRITE setAsHTML)
    /// Files to attach: paths separated by Delimiter. Each must be an existing readable file, else
    /// "The file you tried to attach does not exist" is filed in ErrorList(). With an HTML body,
    /// references to an attached file inside a tag become "cid:" references to it.
    Q_PROPERTY(QString Attachment READ Attachment WRITE setAttachment)
    /// Bcc addresses, separated by Delimiter; they get the message but appear in no header. An
    /// invalid address files "Invalid Bcc: Recipient E-mail Address".
    Q_PROPERTY(QString BccRecipient READ BccRecipient WRITE setBccRecipient)
    /// Display names of the Cc addresses, separated by Delimiter, paired by position.
    Q_PROPERTY(QString CcDisplayName READ CcDisplayName WRITE setCcDisplayName)
    /// Cc addresses, separated by Delimiter. An invalid address files "Invalid Cc: Recipient E-mail
    /// Address".
    Q_PROPERTY(QString CcRecipient READ CcRecipient WRITE setCcRecipient)
    /// Connection attempts before giving up, 1 to 20 (default 4); other values are ignored.
    Q_PROPERTY(int ConnectRetry READ ConnectRetry WRITE setConnectRetry)
    /// Seconds to wait for a connection, 1 to 120 (default 40); other values are ignored.
    Q_PROPERTY(int ConnectTimeout READ ConnectTimeout WRITE setConnectTimeout)
    /// Base URL written for HTML bodies; normalised to "http://.../" form. Default "".
    Q_PROPERTY(QString ContentBase READ ContentBase WRITE setContentBase)
    /// Separator of every list property: the first character of the text given (default ";"). Lists
    /// set earlier are not split again.
    Q_PROPERTY(QString Delimiter READ Delimiter WRITE setDelimiter)
    /// 1 (default) checks addresses when they are set; any other value accepts them unchecked.
    Q_PROPERTY(int EmailAddressValidation READ EmailAddressValidation WRITE setEmailAddressValidation)
    /// Attachment encoding: 0 (default) MIME Base64 parts, any other value UUencode blocks in the
    /// body.
    Q_PROPERTY(int EncodeType READ EncodeType WRITE setEncodeType)
    /// Sender address (MAIL FROM and the From header), stored without surrounding spaces. An
    /// invalid or, at Send(), missing address files "Missing or Invalid Sender E-mail Address".
    Q_PROPERTY(QString from READ from WRITE setFrom)
    /// Display name shown with the sender address. Default "".
    Q_PROPERTY(QString FromDisplayName READ FromDisplayName WRITE setFromDisplayName)
    /// Most To, Cc and Bcc addresses one Send() accepts, counted together (default 100); the
    /// absolute value of what is given is stored.
    Q_PROPERTY(int MaxRecipients READ MaxRecipients WRITE setMaxRecipients)
    /// The message body. Prepared for SMTP when set (every line end becomes CR LF, over-long lines
    /// are broken); the getter returns the prepared text.
    Q_PROPERTY(QString Message READ Message WRITE setMessage)
    /// Seconds to wait for each server reply (default 60); the absolute value of what is given is
    /// stored.
    Q_PROPERTY(int MessageTimeout READ MessageTimeout WRITE setMessageTimeout)
    /// Password for the SMTP or POP3 login. Never written to the settings store.
    Q_PROPERTY(QString Password READ Password WRITE setPassword)
    /// Keep the connection and sender settings between runs in the per-user settings store. Read at
    /// construction; default false.
    Q_PROPERTY(bool PersistentSettings READ PersistentSettings WRITE setPersistentSettings)
    /// Importance: 1 high, 3 normal (default), 5 low.
    Q_PROPERTY(int Priority READ Priority WRITE setPriority)
    /// Ask for a read receipt (a Disposition-Notification-To header with the sender). Default
    /// false.
    Q_PROPERTY(bool Receipt READ Receipt WRITE setReceipt)
    /// To addresses, separated by Delimiter. An invalid or missing address files "Missing or
    /// Invalid Recipient E-mail Address".
    Q_PROPERTY(QString Recipient READ Recipient WRITE setRecipient)
    /// Display names of the To addresses, separated by Delimiter, paired by position.
    Q_PROPERTY(QString RecipientDisplayName READ RecipientDisplayName WRITE setRecipientDisplayName)
    /// Address for replies (Reply-To header), stored without surrounding spaces. Default "".
    Q_PROPERTY(QString ReplyToAddress READ ReplyToAddress WRITE setReplyToAddress)
    /// POP3 server for the login before SMTP (UsePopAuthentication), checked as SMTPHost is. A
    /// refused name files "Invalid or Missing POP3 Host Name" and keeps the previous value.
    Q_PROPERTY(QString POP3Host READ POP3Host WRITE setPOP3Host)
    /// SMTP server name or address. Empty (default) sends to the mail exchanger of the local
    /// domain, found with MXQuery(). Checked as SMTPHostValidation says; a refused name files
    /// "Invalid or Missing SMTP Host Name" and keeps the previous value.
    Q_PROPERTY(QString SMTPHost READ SMTPHost WRITE setSMTPHost)
    /// How SMTPHost and POP3Host are checked when set: 0 not at all, 1 by syntax, 2 by an ICMP
    /// echo, 3 (default) by name resolution. Setting it checks the current SMTPHost again.
    Q_PROPERTY(int SMTPHostValidation READ SMTPHostValidation WRITE setSMTPHostValidation)
    /// SMTP server port, 1 to 65535 (default 25). Any other value files "Invalid Remote Port" and
    /// keeps the previous port.
    Q_PROPERTY(int SMTPPort READ SMTPPort WRITE setSMTPPort)
    /// The subject line. Default "".
    Q_PROPERTY(QString Subject READ Subject WRITE setSubject)
    /// Log in to the SMTP server (AUTH) with Username and Password, or AccessToken. Default false.
    Q_PROPERTY(bool UseAuthentication READ UseAuthentication WRITE setUseAuthentication)
    /// Log in to POP3Host with Username and Password before sending ("POP before SMTP"). Default
    /// false.
    Q_PROPERTY(bool UsePopAuthentication READ UsePopAuthentication WRITE setUsePopAuthentication)
    /// Login name for SMTP AUTH and POP3.
    Q_PROPERTY(QString Username READ Username WRITE setUsername)
    /// Encryption: 0 (default) none, 1 STARTTLS, required (port 587), 2 TLS from the first byte
    /// (port 465). Other values file "Invalid TLS Mode". The server's certificate and name are
    /// always checked.
    Q_PROPERTY(int TLSMode READ TLSMode WRITE setTLSMode)
    /// A PEM file of certificates trusted besides the system's store; "" for none. A file with no
    /// readable certificate files a message in ErrorList().
    Q_PROPERTY(QString CACertificates READ CACertificates WRITE setCACertificates)
    /// SMTP login mechanism: "" (default) picks one from what the server offers; "LOGIN", "PLAIN",
    /// "XOAUTH2" or "OAUTHBEARER" insists on that one.
    Q_PROPERTY(QString AuthMechanism READ AuthMechanism WRITE setAuthMechanism)
    /// OAuth 2 bearer token for XOAUTH2 and OAUTHBEARER. Never written to the settings store.
    Q_PROPERTY(QString AccessToken READ AccessToken WRITE setAccessToken)
    /// POP3 server port for the login before SMTP: 0 (default) means the standard one, 110, or 995
    /// with TLSMode 2. A value outside 0 to 65535 files "Invalid Remote Port" and keeps the
    /// previous port.
    Q_PROPERTY(int POP3Port READ POP3Port WRITE setPOP3Port)

public:
    /// A component with a connection object of its own.
    explicit clsPostrider(QObject *parent = nullptr);
    /// A component that sends through the host's connection @p WinSck, which must outlive it
    /// (nullptr: one of its own, as the other constructor makes).
    explicit clsPostrider(larkpost::Winsock *WinSck, QObject *parent = nullptr);
    /// Closes a connection that is still open, saying QUIT to the server first.
    ~clsPostrider() override;

    // Properties, in interface order.
    /// Reads the AsHTML property.
    bool AsHTML() const;
    /// Sets the AsHTML property.
    void setAsHTML(bool v);
    /// Reads the Attachment property.
    QString Attachment() const;
    /// Sets the Attachment property.
    void setAttachment(const QString &v);
    /// Reads the BccRecipient property.
    QString BccRecipient() const;
    /// Sets the BccRecipient property.
    void setBccRecipient(const QString &v);
    /// Reads the CcDisplayName property.
    QString CcDisplayName() const;
    /// Sets the CcDisplayName property.
    void setCcDisplayName(const QString &v);
    /// Reads the CcRecipient property.
    QString CcRecipient() const;
    /// Sets the CcRecipient property.
    void setCcRecipient(const QString &v);
    /// Reads the ConnectRetry property.
    int ConnectRetry() const;
    /// Sets the ConnectRetry property.
    void setConnectRetry(int v);
    /// Reads the ConnectTimeout property.
    int ConnectTimeout() const;
    /// Sets the ConnectTimeout property.
    void setConnectTimeout(int v);
    /// Reads the ContentBase property.
    QString ContentBase() const;
    /// Sets the ContentBase property.
    void setContentBase(const QString &v);
    /// Reads the Delimiter property.
    QString Delimiter() const;
    /// Sets the Delimiter property.
    void setDelimiter(const QString &v);
    /// Reads the EmailAddressValidation property.
    int EmailAddressValidation() const;
    /// Sets the EmailAddressValidation property.
    void setEmailAddressValidation(int v);
    /// Reads the EncodeType property.
    int EncodeType() const;
    /// Sets the EncodeType property.
    void setEncodeType(int v);
    /// Reads the from property.
    QString from() const;
    /// Sets the from property.
    void setFrom(const QString &v);
    /// Reads the FromDisplayName property.
    QString FromDisplayName() const;
    /// Sets the FromDisplayName property.
    void setFromDisplayName(const QString &v);
    /// Reads the MaxRecipients property.
    int MaxRecipients() const;
    /// Sets the MaxRecipients property.
    void setMaxRecipients(int v);
    /// Reads the Message property.
    QString Message() const;
    /// Sets the Message property.
    void setMessage(const QString &v);
    /// Reads the MessageTimeout property.
    int MessageTimeout() const;
    /// Sets the MessageTimeout property.
    void setMessageTimeout(int v);
    /// Reads the Password property.
    QString Password() const;
    /// Sets the Password property.
    void setPassword(const QString &v);
    /// Reads the PersistentSettings property.
    bool PersistentSettings() const;
    /// Sets the PersistentSettings property.
    void setPersistentSettings(bool v);
    /// Reads the Priority property.
    int Priority() const;
    /// Sets the Priority property.
    void setPriority(int v);
    /// Reads the Receipt property.
    bool Receipt() const;
    /// Sets the Receipt property.
    void setReceipt(bool v);
    /// Reads the Recipient property.
    QString Recipient() const;
    /// Sets the Recipient property.
    void setRecipient(const QString &v);
    /// Reads the RecipientDisplayName property.
    QString RecipientDisplayName() const;
    /// Sets the RecipientDisplayName property.
    void setRecipientDisplayName(const QString &v);
    /// Reads the ReplyToAddress property.
    QString ReplyToAddress() const;
    /// Sets the ReplyToAddress property.
    void setReplyToAddress(const QString &v);
    /// Reads the POP3Host property.
    QString POP3Host() const;
    /// Sets the POP3Host property.
    void setPOP3Host(const QString &v);
    /// Reads the SMTPHost property.
    QString SMTPHost() const;
    /// Sets the SMTPHost property.
    void setSMTPHost(const QString &v);
    /// Reads the SMTPHostValidation property.
    int SMTPHostValidation() const;
    /// Sets the SMTPHostValidation property.
    void setSMTPHostValidation(int v);
    /// Reads the SMTPPort property.
    int SMTPPort() const;
    /// Sets the SMTPPort property.
    void setSMTPPort(int v);
    /// Reads the Subject property.
    QString Subject() const;
    /// Sets the Subject property.
    void setSubject(const QString &v);
    /// Reads the UseAuthentication property.
    bool UseAuthentication() const;
    /// Sets the UseAuthentication property.
    void setUseAuthentication(bool v);
    /// Reads the UsePopAuthentication property.
    bool UsePopAuthentication() const;
    /// Sets the UsePopAuthentication property.
    void setUsePopAuthentication(bool v);
    /// Reads the Username property.
    QString Username() const;
    /// Sets the Username property.
    void setUsername(const QString &v);
    /// Reads the TLSMode property.
    int TLSMode() const;
    /// Sets the TLSMode property.
    void setTLSMode(int v);
    /// Reads the CACertificates property.
    QString CACertificates() const;
    /// Sets the CACertificates property.
    void setCACertificates(const QString &v);
    /// Reads the AuthMechanism property.
    QString AuthMechanism() const;
    /// Sets the AuthMechanism property.
    void setAuthMechanism(const QString &v);
    /// Reads the AccessToken property.
    QString AccessToken() const;
    /// Sets the AccessToken property.
    void setAccessToken(const QString &v);
    /// Reads the POP3Port property.
    int POP3Port() const;
    /// Sets the POP3Port property.
    void setPOP3Port(int v);

    // Operations, in interface order.
    /// Opens the connection to the SMTP server (with the logins asked for) and keeps it for the
    /// following Send() calls until Disconnect(). Returns true when the server is ready; failures
    /// are reported as during Send().
    bool Connect();
    /// Closes a connection opened by Connect(), saying QUIT first. Called during a Send() (from
    /// one of its slots), it ends that send as cancelled.
    void Disconnect();
    /// MIME type of a file by its last extension (shared MIME database), or @p strDefault when none
    /// is known.
    QString GetContentType(const QString &strFile,
                           const QString &strDefault = QStringLiteral("application/octet-stream"));
    /// First IPv4 address of @p sHostName as dotted text, "" when it cannot be resolved. Trims
    /// @p sHostName in place; an empty name means this machine.
    QString GetIPAddress(QString &sHostName);
    /// Host name of this machine, "" when it cannot be had.
    QString GetIPHost();
    /// Whether @p AddressString is a syntactically valid address with a known top-level domain.
    bool IsValidEmailAddress(const QString &AddressString);
    /// Preferred mail exchanger of @p IPDomain (the local domain when empty), asked of the system's
    /// DNS server; "" on failure, with the reason in a Status signal. Blocks for up to a few
    /// seconds.
    QString MXQuery(const QString &IPDomain);
    /// Sends one ICMP echo to @p Address (a name or a dotted address) and waits at most 255 ms.
    /// Returns true on a reply from that address; @p Address becomes the replying address,
    /// @p RoundTripTime the time in ms, @p DataSize the echoed size ("32 bytes") and @p DataMatch
    /// whether the data came back unchanged.
    bool Ping(QString &Address, QString &RoundTripTime, QString &DataSize, bool &DataMatch);
    /// Sends the message described by the properties and returns when it was accepted or the
    /// attempt failed. Problems filed in ErrorList() end in SendFailed without connecting. It runs
    /// a local event loop meanwhile (as QDialog::exec() does), and the signals are raised from
    /// inside this call. A slot may delete the component; Send() then returns at once.
    void Send();
    /// Starts sending the message described by the properties and returns at once. The message
    /// and settings are copied now, so they may be changed for the next message right away.
    /// Problems filed in ErrorList() end the request with PostriderReply::InvalidInput (and are
    /// cleared). The caller owns the reply; the request reports through it, not through the
    /// component's signals. Each request has a connection of its own and says EHLO; the message
    /// goes to every recipient the server accepted.
    PostriderReply *SendAsync();
    /// Stops whatever runs: a running Send() or Connect() fails with a cancellation message, every
    /// unfinished request ends Aborted.
    void Shutdown();
    /// The text that the Base64 text @p str2Decode encodes, each byte read as one ISO-8859-1
    /// character; "" when it holds a character outside the Base64 alphabet.
    QString DecodeBase64String(const QString &str2Decode);

    // Read-only views of internal state, for hosts and tests.
    /// Problems filed by setters (and by Send()) that the next Send() will report, oldest first,
    /// each once.
    QStringList ErrorList() const;
    /// Whether the body holds characters beyond 7-bit ASCII (it is then sent as 8bit).
    bool MessageHas8Bit() const;
    /// "High", "Normal" or "Low" as set by Priority 1, 3 or 5; "" until then.
    QString PriorityText() const;
    /// Local offset from UTC used in the Date header, "+hhmm" or "-hhmm", fixed at construction.
    QString TimeZoneOffset() const;
    /// Number of files given to Attachment.
    int AttachmentCount() const;
    /// Total size in bytes of the attached files.
    qint64 AttachmentTotalSize() const;
    /// Total length of the attached files' names (without folders).
    qint64 AttachmentNameChars() const;
    /// Names of the attached files without their folders.
    QStringList AttachmentNames() const;
    /// Estimated size in bytes of the next message, the basis of the Progress percentages.
    qint64 EstimateMessageSize() const;

Q_SIGNALS:
    /// The server accepted the message.
    void SendSuccesful();
    /// Sending failed. @p Explanation holds every reason, each followed by CR LF.
    void SendFailed(const QString &Explanation);
    /// A step of the dialogue or of a lookup begins or ends, for example "Sending Message...";
    /// server text in it is made printable.
    void Status(const QString &Status);
    /// Message data was handed to the connection: @p PercentComplete of the estimated size, 0 to
    /// 100.
    void Progress(int PercentComplete);

private:
    friend class clsPostriderPrivate;
    Q_DISABLE_COPY(clsPostrider)
    std::unique_ptr<clsPostriderPrivate> d;
};
