#pragma once
// clsPostrider: the mail sender component. A host creates it (with its own socket control or
// without one), sets properties, calls Send and follows the outcome through four signals.
// Setters never fail: they file fixed messages in ErrorList, which Send reports all at once
// through SendFailed.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace larkpost {
class Winsock;
}
class clsPostriderPrivate;

class clsPostrider : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool AsHTML READ AsHTML WRITE setAsHTML)
    Q_PROPERTY(QString Attachment READ Attachment WRITE setAttachment)
    Q_PROPERTY(QString BccRecipient READ BccRecipient WRITE setBccRecipient)
    Q_PROPERTY(QString CcDisplayName READ CcDisplayName WRITE setCcDisplayName)
    Q_PROPERTY(QString CcRecipient READ CcRecipient WRITE setCcRecipient)
    Q_PROPERTY(int ConnectRetry READ ConnectRetry WRITE setConnectRetry)
    Q_PROPERTY(int ConnectTimeout READ ConnectTimeout WRITE setConnectTimeout)
    Q_PROPERTY(QString ContentBase READ ContentBase WRITE setContentBase)
    Q_PROPERTY(QString Delimiter READ Delimiter WRITE setDelimiter)
    Q_PROPERTY(int EmailAddressValidation READ EmailAddressValidation WRITE setEmailAddressValidation)
    Q_PROPERTY(int EncodeType READ EncodeType WRITE setEncodeType)
    Q_PROPERTY(QString from READ from WRITE setFrom)
    Q_PROPERTY(QString FromDisplayName READ FromDisplayName WRITE setFromDisplayName)
    Q_PROPERTY(int MaxRecipients READ MaxRecipients WRITE setMaxRecipients)
    Q_PROPERTY(QString Message READ Message WRITE setMessage)
    Q_PROPERTY(int MessageTimeout READ MessageTimeout WRITE setMessageTimeout)
    Q_PROPERTY(QString Password READ Password WRITE setPassword)
    Q_PROPERTY(bool PersistentSettings READ PersistentSettings WRITE setPersistentSettings)
    Q_PROPERTY(int Priority READ Priority WRITE setPriority)
    Q_PROPERTY(bool Receipt READ Receipt WRITE setReceipt)
    Q_PROPERTY(QString Recipient READ Recipient WRITE setRecipient)
    Q_PROPERTY(QString RecipientDisplayName READ RecipientDisplayName WRITE setRecipientDisplayName)
    Q_PROPERTY(QString ReplyToAddress READ ReplyToAddress WRITE setReplyToAddress)
    Q_PROPERTY(QString POP3Host READ POP3Host WRITE setPOP3Host)
    Q_PROPERTY(QString SMTPHost READ SMTPHost WRITE setSMTPHost)
    Q_PROPERTY(int SMTPHostValidation READ SMTPHostValidation WRITE setSMTPHostValidation)
    Q_PROPERTY(int SMTPPort READ SMTPPort WRITE setSMTPPort)
    Q_PROPERTY(QString Subject READ Subject WRITE setSubject)
    Q_PROPERTY(bool UseAuthentication READ UseAuthentication WRITE setUseAuthentication)
    Q_PROPERTY(bool UsePopAuthentication READ UsePopAuthentication WRITE setUsePopAuthentication)
    Q_PROPERTY(QString Username READ Username WRITE setUsername)
    Q_PROPERTY(int TLSMode READ TLSMode WRITE setTLSMode)
    Q_PROPERTY(QString CACertificates READ CACertificates WRITE setCACertificates)
    Q_PROPERTY(QString AuthMechanism READ AuthMechanism WRITE setAuthMechanism)
    Q_PROPERTY(QString AccessToken READ AccessToken WRITE setAccessToken)
    Q_PROPERTY(int POP3Port READ POP3Port WRITE setPOP3Port)

public:
    // Creates and owns a socket control of its own.
    explicit clsPostrider(QObject *parent = nullptr);
    // Uses the host's socket control, which must outlive the component.
    explicit clsPostrider(larkpost::Winsock *WinSck, QObject *parent = nullptr);
    ~clsPostrider() override;

    // Properties, in interface order.
    bool AsHTML() const;
    void setAsHTML(bool v);
    QString Attachment() const;
    void setAttachment(const QString &v);
    QString BccRecipient() const;
    void setBccRecipient(const QString &v);
    QString CcDisplayName() const;
    void setCcDisplayName(const QString &v);
    QString CcRecipient() const;
    void setCcRecipient(const QString &v);
    int ConnectRetry() const;
    void setConnectRetry(int v);
    int ConnectTimeout() const;
    void setConnectTimeout(int v);
    QString ContentBase() const;
    void setContentBase(const QString &v);
    QString Delimiter() const;
    void setDelimiter(const QString &v);
    int EmailAddressValidation() const;
    void setEmailAddressValidation(int v);
    int EncodeType() const;
    void setEncodeType(int v);
    QString from() const;
    void setFrom(const QString &v);
    QString FromDisplayName() const;
    void setFromDisplayName(const QString &v);
    int MaxRecipients() const;
    void setMaxRecipients(int v);
    QString Message() const;
    void setMessage(const QString &v);
    int MessageTimeout() const;
    void setMessageTimeout(int v);
    QString Password() const;
    void setPassword(const QString &v);
    bool PersistentSettings() const;
    void setPersistentSettings(bool v);
    int Priority() const;
    void setPriority(int v);
    bool Receipt() const;
    void setReceipt(bool v);
    QString Recipient() const;
    void setRecipient(const QString &v);
    QString RecipientDisplayName() const;
    void setRecipientDisplayName(const QString &v);
    QString ReplyToAddress() const;
    void setReplyToAddress(const QString &v);
    QString POP3Host() const;
    void setPOP3Host(const QString &v);
    QString SMTPHost() const;
    void setSMTPHost(const QString &v);
    int SMTPHostValidation() const;
    void setSMTPHostValidation(int v);
    int SMTPPort() const;
    void setSMTPPort(int v);
    QString Subject() const;
    void setSubject(const QString &v);
    bool UseAuthentication() const;
    void setUseAuthentication(bool v);
    bool UsePopAuthentication() const;
    void setUsePopAuthentication(bool v);
    QString Username() const;
    void setUsername(const QString &v);
    // 0 plain, 1 STARTTLS (required), 2 TLS from the first byte.
    int TLSMode() const;
    void setTLSMode(int v);
    // A PEM file of certificates trusted besides the system's store.
    QString CACertificates() const;
    void setCACertificates(const QString &v);
    // SMTP login mechanism: "" picks one from what the server offers; "LOGIN", "PLAIN",
    // "XOAUTH2" or "OAUTHBEARER" insists on that one.
    QString AuthMechanism() const;
    void setAuthMechanism(const QString &v);
    // OAuth 2 bearer token for XOAUTH2/OAUTHBEARER. Never written to the settings store.
    QString AccessToken() const;
    void setAccessToken(const QString &v);
    // POP3 server port; 0 means the standard one (110, or 995 with TLS from the first byte).
    int POP3Port() const;
    void setPOP3Port(int v);

    // Operations, in interface order.
    bool Connect();
    void Disconnect();
    QString GetContentType(const QString &strFile,
                           const QString &strDefault = QStringLiteral("application/octet-stream"));
    QString GetIPAddress(QString &sHostName);
    QString GetIPHost();
    bool IsValidEmailAddress(const QString &AddressString);
    QString MXQuery(const QString &IPDomain);
    bool Ping(QString &Address, QString &RoundTripTime, QString &DataSize, bool &DataMatch);
    void Send();
    void Shutdown() {}
    QString DecodeBase64String(const QString &str2Decode);

    // Read-only views of internal state, for hosts and tests.
    QStringList ErrorList() const;
    bool MessageHas8Bit() const;
    QString PriorityText() const;
    QString TimeZoneOffset() const;
    int AttachmentCount() const;
    qint64 AttachmentTotalSize() const;
    qint64 AttachmentNameChars() const;
    QStringList AttachmentNames() const;
    qint64 EstimateMessageSize() const;

Q_SIGNALS:
    void SendSuccesful();
    void SendFailed(const QString &Explanation);
    void Status(const QString &Status);
    void Progress(int PercentComplete);

private:
    friend class clsPostriderPrivate;
    Q_DISABLE_COPY(clsPostrider)
    std::unique_ptr<clsPostriderPrivate> d;
};
