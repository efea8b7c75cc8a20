#pragma once
// PostriderReply: one message sent by clsPostrider::SendAsync(), reported as it goes.

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#include <postrider/postrider_global.h>

class PostriderReplyPrivate;

/// One message sent by clsPostrider::SendAsync().
///
/// The caller owns it. finished() is emitted exactly once, always after SendAsync() has
/// returned, also for bad input and after abort(); then error() and the other results hold.
/// Deleting an unfinished reply aborts its send; deleting the component aborts its unfinished
/// replies (Aborted), which stay valid for their owner.
/// \headerfile PostriderReply.h <postrider/PostriderReply.h>
class POSTRIDER_EXPORT PostriderReply : public QObject {
    Q_OBJECT
public:
    /// How the send ended.
    enum Error {
        NoError,          ///< every recipient accepted the message
        InvalidInput,     ///< a property was unusable (the texts of ErrorList), nothing was sent
        HostNotFound,     ///< no server by that name, or no mail exchanger
        ConnectionFailed, ///< no connection, or the server refused the session
        TlsFailed,        ///< STARTTLS missing or refused, or the certificate did not verify
        LoginFailed,      ///< the login was refused or not answered
        SenderRefused,    ///< MAIL FROM refused
        RecipientRefused, ///< some or all recipients refused; see recipientResults()
        MessageRefused,   ///< DATA or the message itself refused
        Timeout,          ///< the server did not answer in time
        ConnectionLost,   ///< the connection ended in the middle of the dialogue
        ProtocolError,    ///< a reply that is not SMTP (mixed codes, malformed lines)
        Aborted,          ///< abort(), the reply deleted, or the component deleted or shut down
    };
    Q_ENUM(Error)

    /// What the server said to one recipient.
    struct RecipientResult {
        QString address;      ///< as given in RCPT TO
        bool accepted = false; ///< the server took it (250 or 251)
        int smtpCode = 0;     ///< 0 when the recipient was never asked
        QString reply;      ///< the server's reply, without its line end
    };

    /// Aborts the send when it has not finished.
    ~PostriderReply() override;

    /// Whether finished() has been emitted.
    bool isFinished() const;
    /// How the send ended; NoError until finished.
    Error error() const;
    /// Why it failed, in words (the server's reply or a fixed English message).
    QString errorString() const;
    /// The code of the server reply that decided the outcome (250 on success), or 0.
    int smtpCode() const;
    /// The enhanced status code of that reply ("5.7.1"), or "".
    QString enhancedCode() const;
    /// That reply as the server sent it, line ends removed at its end.
    QString serverReply() const;
    /// Each envelope recipient, accepted or refused, in the order sent.
    QList<RecipientResult> recipientResults() const;

public Q_SLOTS:
    /// Stops the send; finished() follows with Aborted unless it had finished already.
    void abort();

Q_SIGNALS:
    /// The send has ended; emitted exactly once.
    void finished();
    /// A step of the dialogue, in the texts of clsPostrider::Status.
    void status(const QString &text);
    /// Message bytes handed to the network so far, of about @p total.
    void progress(qint64 sent, qint64 total);

private:
    friend class PostriderReplyPrivate;
    friend class clsPostrider;
    explicit PostriderReply(QObject *parent = nullptr);
    Q_DISABLE_COPY(PostriderReply)
    std::unique_ptr<PostriderReplyPrivate> d;
};
