#pragma once
// clsPostrider: the mail sender component. A host creates it with its socket control, sets
// properties, calls Send and follows the outcome through four signals. Setters never fail:
// they file fixed messages in ErrorList, which Send reports all at once through SendFailed.

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "component/replyassembler.h"
#include <postrider/postrider_global.h>
#include <postrider/winsock.h>

class POSTRIDER_EXPORT clsPostrider : public QObject {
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

public:
    // The component never creates a socket: the host hands over its control, which must
    // outlive the component.
    explicit clsPostrider(larkpost::Winsock *WinSck, QObject *parent = nullptr);
    ~clsPostrider() override;

    // Properties, in interface order.
    bool AsHTML() const { return m_AsHTML; }
    void setAsHTML(bool v) { m_AsHTML = v; }
    QString Attachment() const;
    void setAttachment(const QString &v);
    QString BccRecipient() const;
    void setBccRecipient(const QString &v);
    QString CcDisplayName() const;
    void setCcDisplayName(const QString &v);
    QString CcRecipient() const;
    void setCcRecipient(const QString &v);
    int ConnectRetry() const { return m_ConnectRetry; }
    void setConnectRetry(int v);
    int ConnectTimeout() const { return m_ConnectTimeout; }
    void setConnectTimeout(int v);
    QString ContentBase() const { return m_ContentBase; }
    void setContentBase(const QString &v);
    QString Delimiter() const { return m_Delimiter; }
    void setDelimiter(const QString &v);
    int EmailAddressValidation() const { return m_EmailAddressValidation; }
    void setEmailAddressValidation(int v);
    int EncodeType() const { return m_EncodeType; }
    void setEncodeType(int v);
    QString from() const { return m_from; }
    void setFrom(const QString &v);
    QString FromDisplayName() const { return m_FromDisplayName; }
    void setFromDisplayName(const QString &v);
    int MaxRecipients() const { return m_MaxRecipients; }
    void setMaxRecipients(int v);
    QString Message() const { return m_Message; }
    void setMessage(const QString &v);
    int MessageTimeout() const { return m_MessageTimeout; }
    void setMessageTimeout(int v);
    QString Password() const { return m_Password; }
    void setPassword(const QString &v) { m_Password = v; }
    bool PersistentSettings() const { return m_PersistentSettings != 0; }
    void setPersistentSettings(bool v);
    int Priority() const { return m_Priority; }
    void setPriority(int v);
    bool Receipt() const { return m_Receipt; }
    void setReceipt(bool v) { m_Receipt = v; }
    QString Recipient() const;
    void setRecipient(const QString &v);
    QString RecipientDisplayName() const;
    void setRecipientDisplayName(const QString &v);
    QString ReplyToAddress() const { return m_ReplyToAddress; }
    void setReplyToAddress(const QString &v);
    QString POP3Host() const { return m_POP3Host; }
    void setPOP3Host(const QString &v);
    QString SMTPHost() const { return m_SMTPHost; }
    void setSMTPHost(const QString &v);
    int SMTPHostValidation() const { return m_SMTPHostValidation; }
    void setSMTPHostValidation(int v);
    int SMTPPort() const { return m_SMTPPort; }
    void setSMTPPort(int v);
    QString Subject() const { return m_Subject; }
    void setSubject(const QString &v) { m_Subject = v; }
    bool UseAuthentication() const { return m_UseAuthentication; }
    void setUseAuthentication(bool v);
    bool UsePopAuthentication() const { return m_UsePopAuthentication; }
    void setUsePopAuthentication(bool v);
    QString Username() const { return m_Username; }
    void setUsername(const QString &v);
    // 0 plain, 1 STARTTLS (required), 2 TLS from the first byte.
    int TLSMode() const { return m_TLSMode; }
    void setTLSMode(int v);
    // A PEM file of certificates trusted besides the system's store.
    QString CACertificates() const { return m_CACertificates; }
    void setCACertificates(const QString &v);
    // SMTP login mechanism: "" picks one from what the server offers; "LOGIN", "PLAIN",
    // "XOAUTH2" or "OAUTHBEARER" insists on that one.
    QString AuthMechanism() const { return m_AuthMechanism; }
    void setAuthMechanism(const QString &v);
    // OAuth 2 bearer token for XOAUTH2/OAUTHBEARER. Never written to the settings store.
    QString AccessToken() const { return m_AccessToken; }
    void setAccessToken(const QString &v) { m_AccessToken = v; }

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
    QStringList ErrorList() const { return m_ErrorList; }
    bool MessageHas8Bit() const { return m_MessageHas8Bit; }
    QString PriorityText() const { return m_PriorityText; }
    QString TimeZoneOffset() const { return m_TimeZoneOffset; }
    int AttachmentCount() const { return m_AttachmentCount; }
    qint64 AttachmentTotalSize() const { return m_AttachmentTotalSize; }
    qint64 AttachmentNameChars() const { return m_AttachmentNameChars; }
    QStringList AttachmentNames() const { return m_AttachmentNames; }
    qint64 EstimateMessageSize() const;

Q_SIGNALS:
    void SendSuccesful();
    void SendFailed(const QString &Explanation);
    void Status(const QString &Status);
    void Progress(int PercentComplete);

private:
    // ErrorList: one entry per message, in order of first filing.
    void AddError(const QString &message);
    void RemoveError(const QString &message);

    // Settings store, honouring PersistentSettings.
    QString ReadSetting(const QString &name, const QString &def) const;
    void WriteSetting(const QString &name, const QString &text);
    void ReadStoredSettings();

    void ValidateList(const QString &text, const QString &message);
    void HostCheck(const QString &given, QString &member, const QString &message, const QString &valueName);

    // Session.
    void SendSteps();
    void EnvelopeChecks();
    bool Command(const QString &line, bool &replyFlag);
    bool ConnectAndLogin();
    bool ConnectAndLoginSteps();
    bool ConnectAttempts();
    bool Pop3Login();
    bool SmtpConnect();
    void CloseConnection();
    bool WaitForReply(bool &flag, int seconds, bool showTimeout);
    void ReportFailure();
    void ReportTimeout();
    bool SendMessageText(bool multipart, bool related);
    bool SendFile(const QString &path, int mode);
    bool HoldBackWhileQueued(qint64 limit);
    void SendLine(const QString &text, const QString &traced = QString());
    void SendBytes(const QByteArray &bytes);
    QString MessageIdHost();

    // Socket events.
    void OnSocketConnect();
    void OnSocketClose();
    void OnSocketDataArrival(qint64 bytesTotal);
    void OnSocketSendProgress(qint64 bytesSent, qint64 bytesRemaining);
    void OnSocketError(int number, const QString &description);
    void OnSocketEncrypted();
    bool StartTls(const QString &domain);
    void ConfigureTls(bool implicitTls);
    void Trace(const char *direction, const QString &text) const;
    void HandleReply(const QString &reply);
    void AnswerChallenge(const QString &reply);
    void RequestFailureReport();
    void ReportPendingFailure();
    void Pop3Step();

    larkpost::Winsock *sckMail;

    // Property values.
    bool m_AsHTML = false;
    QStringList RecipientList, RecipientDisplayNameList, CcRecipientList, CcDisplayNameList, BccRecipientList;
    QStringList AttachmentList;
    QStringList m_AttachmentNames;
    QList<bool> AttachmentEmbedded;
    int m_AttachmentCount = 0;
    qint64 m_AttachmentTotalSize = 0;
    qint64 m_AttachmentNameChars = 0;
    int m_ConnectRetry = 4;
    int m_ConnectTimeout = 40;
    QString m_ContentBase;
    QString m_Delimiter = QStringLiteral(";");
    int m_EmailAddressValidation = 1;
    int m_EncodeType = 0;
    QString m_from;
    QString m_FromDisplayName;
    int m_MaxRecipients = 100;
    QString m_Message;
    int m_MessageTimeout = 60;
    QString m_Password;
    int m_PersistentSettings = 0;   // 0 or -1, any non-zero value is on
    int m_Priority = 3;
    QString m_PriorityText;
    bool m_Receipt = false;
    QString m_ReplyToAddress;
    QString m_POP3Host;
    QString m_SMTPHost;
    int m_SMTPHostValidation = 3;
    int m_SMTPPort = 25;
    QString m_Subject;
    bool m_UseAuthentication = false;
    bool m_UsePopAuthentication = false;
    QString m_Username;
    int m_TLSMode = 0;
    QString m_CACertificates;
    QString m_AuthMechanism;
    QString m_AccessToken;
    bool m_MessageHas8Bit = false;
    QString m_TimeZoneOffset;
    QStringList m_ErrorList;

    // Session flags. The reply parser is the only writer of the reply flags; senders clear
    // the flag they are about to wait for.
    bool SessionFailed = false;        // set by ReportFailure/-ERR/failed login; ends every wait
    bool SocketConnected = false;      // socket Connect/Close events
    bool PersistentConnection = false; // Connect sets, Disconnect clears
    bool ReplyOK = false;              // 220/221/250/251
    bool DataReady = false;            // 354
    bool AuthLoginOffered = false;     // a 250 reply named AUTH LOGIN
    bool AuthAccepted = false;         // 235
    int Pop3Stage = 0;                 // position in the POP3 exchange
    bool Pop3Done = false;             // reply to POP3 QUIT seen
    qint64 BytesSent = 0;              // progress handler adds; MAIL FROM resets
    qint64 BytesPending = 0;           // bytes the socket still queues
    bool ProgressSeen = false;         // progress handler sets; SendFile clears
    qint64 EstimatedSize = 0;
    int LastPercent = 0;
    bool StartTlsOffered = false;      // a 250 reply listed STARTTLS
    bool TlsReady = false;             // the socket finished its TLS handshake
    bool m_awaitingStartTls = false;   // STARTTLS/STLS sent, its go-ahead not yet seen
    bool m_discardPending = false;     // go-ahead seen: drop what else arrived with it

    larkpost::ReplyAssembler m_assembler; // bytes of replies not yet complete
    QString m_toHeader, m_ccHeader;    // built while RCPT TO is accepted
    bool m_busy = false;               // a Send or Connect is under way
    bool m_failureReported = false;    // this operation raised SendFailed already
    bool m_reporting = false;          // inside ReportFailure
    bool m_failurePending = false;     // the parser found a failure; the next wait turn reports it
    bool m_closing = false;            // QUIT sent, waiting for the goodbye
    // The end of the message text rides with the "." line: one write, one wake-up of the server.
    QByteArray m_messageTail;
    bool m_idHostKnown = false;        // Message-ID host looked up on this connection
    QString m_idHostIp, m_idHostName;
};
