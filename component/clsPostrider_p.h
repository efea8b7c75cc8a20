#pragma once
// The component's private side: property values, ErrorList, stored settings and the session.
// Not installed; tests reach it through clsPostriderPrivate::get.

#include "component/clsPostrider.h"
#include "text/messages.h"
#include "component/settingkeys.h"
#include "smtp/smtpsession.h"

#include <QList>
#include <QStringList>

#include <memory>

namespace larkpost {
class NameServices;
class Winsock;
} // namespace larkpost

class clsPostriderPrivate : public larkpost::SessionHost {
public:
    clsPostriderPrivate(clsPostrider *q, larkpost::Winsock *socket);
    ~clsPostriderPrivate() override;

    static clsPostriderPrivate *get(clsPostrider *q) { return q->d.get(); }

    // Tests hand in fake name services; null restores a fresh default.
    void setNameServices(std::shared_ptr<larkpost::NameServices> services);

    // ErrorList: one entry per message, in order of first filing.
    void AddError(const QString &message);
    void AddError(larkpost::Msg m) { AddError(larkpost::MessageText(m)); }
    void RemoveError(larkpost::Msg m);

    // Settings store, honouring PersistentSettings.
    QString ReadSetting(larkpost::Setting s) const;
    void WriteSetting(larkpost::Setting s, const QString &text);
    void ReadStoredSettings();

    void ValidateList(const QString &text, larkpost::Msg message);
    void HostCheck(const QString &given, QString &member, larkpost::Msg message, larkpost::Setting setting);

    // Operations.
    void SendSteps();
    bool OpenSession();
    void EnvelopeChecks();
    void CredentialChecks();
    larkpost::SessionSettings CurrentSettings() const;
    bool SendMessageText(bool multipart, bool related);
    QStringList EnvelopeRecipients() const;
    bool Envelope();
    bool PipelinedEnvelope();

    // SessionHost
    void status(const QString &text) override;
    void progress(int percent) override;
    void addError(const QString &message) override { AddError(message); }
    QString explanation() const override;
    void clearErrors() override { ErrorList.clear(); }
    void sendFailed(const QString &explanation) override;

    clsPostrider *q;
    std::unique_ptr<larkpost::Winsock> ownSocket;   // when the host gave none
    larkpost::Winsock *sckMail;

    // Property values.
    bool AsHTML = false;
    QStringList RecipientList, RecipientDisplayNameList, CcRecipientList, CcDisplayNameList, BccRecipientList;
    QStringList AttachmentList;
    QStringList AttachmentNames;
    QList<bool> AttachmentEmbedded;
    int AttachmentCount = 0;
    qint64 AttachmentTotalSize = 0;
    qint64 AttachmentNameChars = 0;
    int ConnectRetry = 4;
    int ConnectTimeout = 40;
    QString ContentBase;
    QString Delimiter = QStringLiteral(";");
    int EmailAddressValidation = 1;
    int EncodeType = 0;
    QString from;
    QString FromDisplayName;
    int MaxRecipients = 100;
    QString Message;
    int MessageTimeout = 60;
    QString Password;
    int PersistentSettings = 0;   // 0 or -1, any non-zero value is on
    int Priority = 3;
    QString PriorityText;
    bool Receipt = false;
    QString ReplyToAddress;
    QString POP3Host;
    int POP3Port = 0;
    QString SMTPHost;
    int SMTPHostValidation = 3;
    int SMTPPort = 25;
    QString Subject;
    bool UseAuthentication = false;
    bool UsePopAuthentication = false;
    QString Username;
    int TLSMode = 0;
    QString CACertificates;
    QString AuthMechanism;
    QString AccessToken;
    bool MessageHas8Bit = false;
    QString TimeZoneOffset;
    QStringList ErrorList;

    // Shared with lookups that may outlive a wait for them; declared before the session,
    // which holds a plain pointer to it.
    std::shared_ptr<larkpost::NameServices> services;
    larkpost::SmtpSession session;
};
