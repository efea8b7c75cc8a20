#pragma once
// The component's private side: property values (those Send copies and those stored, in its
// Properties base), ErrorList, stored settings, the session of the classic operations and the
// requests under way. Not installed; tests reach it through clsPostriderPrivate::get.

#include "component/PostriderReply.h"
#include "component/clsPostrider.h"
#include "component/settingkeys.h"
#include "smtp/request.h"
#include "text/messages.h"

#include <QList>
#include <QPointer>
#include <QStringList>

#include <memory>

namespace larkpost {
class NameServices;
class SmtpSession;
class Winsock;
} // namespace larkpost

class clsPostriderPrivate : public larkpost::Properties {
public:
    clsPostriderPrivate(clsPostrider *q, larkpost::Winsock *socket);
    ~clsPostriderPrivate();

    static clsPostriderPrivate *get(clsPostrider *q) { return q->d.get(); }

    // Tests hand in fake name services; null restores a fresh default.
    void setNameServices(std::shared_ptr<larkpost::NameServices> services);

    // ErrorList: one entry per message, in order of first filing.
    void AddError(const QString &text);
    void AddError(larkpost::Msg m) { AddError(larkpost::MessageText(m)); }
    void RemoveError(larkpost::Msg m);

    // Settings store, honouring PersistentSettings.
    QString ReadSetting(larkpost::Setting s) const;
    void WriteSetting(larkpost::Setting s, const QString &text);
    void ReadStoredSettings();

    void ValidateList(const QString &text, larkpost::Msg error);
    void HostCheck(const QString &given, QString &member, larkpost::Msg error, larkpost::Setting setting);

    // Operations.
    void SendChecks();
    void EnvelopeChecks();
    void CredentialChecks();
    larkpost::SessionSettings CurrentSettings() const;
    // The message as it stands now; Send() and SendAsync() copy it.
    larkpost::MessageJob CurrentMessage(bool allOrNothing);
    // message.body as BodyForWire(message.body, false) writes it: the estimate and every send
    // of an unchanged body share one conversion.
    std::shared_ptr<const larkpost::WireBody> MessageWire() const;
    QStringList EnvelopeRecipients() const;
    // Files nothing new: SendFailed with everything pending, then a kept connection closes.
    void ReportPending();
    // Runs the classic session until its operation ends; false when the component was
    // deleted meanwhile (then nothing of it may be touched).
    bool RunClassic();
    QString explanation() const;
    void status(const QString &text);

    // Requests of SendAsync.
    struct Request {
        QPointer<PostriderReply> reply;
        larkpost::SmtpSession *session;
    };
    void StartRequest(PostriderReply *reply, const larkpost::SessionSettings &settings, const larkpost::MessageJob &job);
    larkpost::Outcome EndRequest(larkpost::SmtpSession *session);
    static larkpost::Outcome StoppedOutcome(const larkpost::SmtpSession &session);
    void AbortRequests();

    clsPostrider *q;
    QPointer<larkpost::Winsock> sckMail;   // the host's, or the classic session's own
    // Shared with lookups that may outlive a wait for them.
    std::shared_ptr<larkpost::NameServices> services;
    larkpost::SmtpSession *session;        // the classic operations' session
    larkpost::Outcome lastOutcome;         // of the classic operation that ended last
    bool sending = false;                  // the classic operation under way is a Send
    QList<Request> requests;

    // Property values beyond Properties.
    QStringList BccRecipientList;
    QStringList AttachmentList;
    QStringList AttachmentNames;
    QList<bool> AttachmentEmbedded;
    int AttachmentCount = 0;
    qint64 AttachmentTotalSize = 0;
    qint64 AttachmentNameChars = 0;
    QString Delimiter = QStringLiteral(";");
    bool MessageHas8Bit = false;
    mutable std::shared_ptr<const larkpost::WireBody> messageWire;   // of message.body; setMessage drops it
    QString TimeZoneOffset;
    QStringList ErrorList;
};
