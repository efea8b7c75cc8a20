#pragma once
// Test certificates made with the openssl command: a CA, a server certificate it signed for
// "localhost" and 127.0.0.1, and a second, unrelated CA.

#include <QString>
#include <QTemporaryDir>

namespace larkpost::test {

struct TestPki {
    QTemporaryDir dir;
    QString caCert;          // trusted by the tests that want success
    QString serverCert;      // localhost + 127.0.0.1, signed by caCert
    QString serverKey;
    QString wrongNameCert;   // signed by caCert, but only for other.example
    QString wrongNameKey;
    QString otherCaCert;     // signed nothing the servers use

    // Creates everything; false with the reason when openssl is missing or fails.
    bool make(QString *why);
};

} // namespace larkpost::test
