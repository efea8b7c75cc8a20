// The size estimate that turns the bytes sent into progress percentages.

#include "component/clsPostrider_p.h"

#include "mime/messagewriter.h"

using namespace larkpost;

// Sums the lengths of the sender, credentials, recipients, display names, subject and wire body
// with fixed per-item allowances, then adds an attachment term chosen by EncodeType, giving the
// byte total that progress percentages are measured against.
qint64 clsPostrider::EstimateMessageSize() const
{
    const clsPostriderPrivate *p = d.get();
    qint64 size = p->message.from.size() + 93;
    if (p->connection.useAuthentication) {
        size += 25 + p->message.from.size();
        if (!p->connection.username.isEmpty())
            size += (4 * qint64(p->connection.username.size())) / 3;
        if (!p->connection.password.isEmpty())
            size += (4 * qint64(p->connection.password.size())) / 3;
    }
    auto addresses = [&](const QStringList &list, bool doubled) {
        for (qsizetype i = 0; i < list.size(); ++i)
            size += 15 + (doubled ? 2 : 1) * list.at(i).size() + (i > 0 ? 6 : 0);
    };
    auto names = [&](const QStringList &list) {
        for (const QString &n : list)
            size += n.size() + 11;
    };
    addresses(p->message.to, true);
    names(p->message.toNames);
    addresses(p->message.cc, true);
    names(p->message.ccNames);
    addresses(p->BccRecipientList, false);
    if (!p->message.fromDisplayName.isEmpty())
        size += p->message.fromDisplayName.size() + 3;
    size += p->message.from.size();
    if (!p->message.replyTo.isEmpty())
        size += p->message.replyTo.size() + 14;
    // The cached wire body lets sends of an unchanged body reuse this conversion.
    size += p->message.subject.size() + p->MessageWire()->bytes.size();
    if (p->message.encodeType == 0) {
        size += 64;
        if (!p->message.contentBase.isEmpty() && p->message.asHTML)
            size += p->message.contentBase.size() + 18;
        if (p->message.receipt)
            size += 36 + p->message.fromDisplayName.size() + p->message.from.size();
    }
    if (p->AttachmentCount > 0) {
        const qint64 t = p->AttachmentTotalSize;
        const qint64 n = p->AttachmentNameChars;
        if (p->message.encodeType != 0)
            size += 4 * t / 3 + 3 * (t / 45) + n + 20 * qint64(p->AttachmentCount);
        else
            size += 4 * t / 3 + 2 * (t / 57) + 42 + 2 * n + 182 * qint64(p->AttachmentCount) + 290;
    }
    return size;
}
