#pragma once
// A component with its own socket and isolated settings, recording every event it raises.

#include "component/clsPostrider.h"
#include "platform/winsock.h"
#include "support/testenv.h"

#include <QList>
#include <QStringList>

namespace larkpost::test {

struct Harness {
    IsolatedConfig config;   // first: the component reads settings at creation
    larkpost::Winsock socket;
    clsPostrider postrider{&socket};
    QStringList statuses;
    QStringList failures;
    QList<int> progress;
    int successes = 0;
    QStringList events;      // every event in order: "Status: x", "SendFailed: x", ...

    Harness();
    ~Harness();
    // A valid plain message to 127.0.0.1:port with short limits.
    void useServer(quint16 port);
};

} // namespace larkpost::test
