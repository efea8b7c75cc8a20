// The size estimate that turns the bytes sent into progress percentages.

#include "component/clsPostrider_p.h"

#include "mime/messagewriter.h"

using namespace larkpost;

qint64 clsPostrider::EstimateMessageSize() const
{
    const clsPostriderPrivate *p = d.get();
    qint64 size = p->from.size() + 93;
    if (p->UseAuthentication) {
        size += 25 + p->from.size();
        if (!p->Username.isEmpty())
            size += (4 * qint64(p->Username.size())) / 3;
        if (!p->Password.isEmpty())
            size += (4 * qint64(p->Password.size())) / 3;
    }
    auto addresses = [&](const QStringList &list, bool doubled) {
        for (qsizetype i = 0; i < list.size(); ++i)
            size += 15 + (doubled ? 2 : 1) * list.at(i).size() + (i > 0 ? 6 : 0);
    };
    auto names = [&](const QStringList &list) {
        for (const QString &n : list)
            size += n.size() + 11;
    };
    addresses(p->RecipientList, true);
    names(p->RecipientDisplayNameList);
    addresses(p->CcRecipientList, true);
    names(p->CcDisplayNameList);
    addresses(p->BccRecipientList, false);
    if (!p->FromDisplayName.isEmpty())
        size += p->FromDisplayName.size() + 3;
    size += p->from.size();
    if (!p->ReplyToAddress.isEmpty())
        size += p->ReplyToAddress.size() + 14;
    size += p->Subject.size() + p->MessageWire()->bytes.size();
    if (p->EncodeType == 0) {
        size += 64;
        if (!p->ContentBase.isEmpty() && p->AsHTML)
            size += p->ContentBase.size() + 18;
        if (p->Receipt)
            size += 36 + p->FromDisplayName.size() + p->from.size();
    }
    if (p->AttachmentCount > 0) {
        const qint64 t = p->AttachmentTotalSize;
        const qint64 n = p->AttachmentNameChars;
        if (p->EncodeType != 0)
            size += 4 * t / 3 + 3 * (t / 45) + n + 20 * qint64(p->AttachmentCount);
        else
            size += 4 * t / 3 + 2 * (t / 57) + 42 + 2 * n + 182 * qint64(p->AttachmentCount) + 290;
    }
    return size;
}
