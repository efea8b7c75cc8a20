/*
 * Creates a throwaway certificate set in a temporary directory by running the openssl command. It
 * makes two self-signed CAs first, then two leaf certificates signed by "ca". Each leaf has an
 * extension file that gives its subject alternative names and limits it to server use. Any failing
 * step stops the chain and reports the command line with openssl's standard error through why.
 */
#include "support/testpki.h"

#include <QFile>
#include <QProcess>

namespace larkpost::test {

namespace {

bool run(const QStringList &args, const QString &cwd, QString *why)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(QStringLiteral("openssl"), args);
    // A timeout after 60 s, a crash and a nonzero exit code all count as failure.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("openssl %1 failed: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    // A short write counts as failure as well.
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

bool makeCa(const QString &name, const QString &cwd, QString *why)
{
    // The key is written unencrypted (-nodes), and the certificate is valid for only two days.
    return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                "-days", "2", "-subj", "/CN=" + name},
               cwd, why);
}

bool makeLeaf(const QString &name, const QString &san, const QString &cwd, QString *why)
{
    if (!writeText(cwd + "/" + name + ".ext", "subjectAltName=" + san.toLatin1() + "\nbasicConstraints=CA:FALSE\n"
                                                  "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"))
        return false;
    // Signing uses ca.pem and ca.key from the same directory, so makeCa for "ca" must already have
    // run; -CAcreateserial makes the serial file on first use.
    return run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
               cwd, why)
        && run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                name + ".pem", "-days", "2", "-extfile", name + ".ext"},
               cwd, why);
}

} // namespace

bool TestPki::make(QString *why)
{
    const QString d = dir.path();
    if (!makeCa(QStringLiteral("ca"), d, why) || !makeCa(QStringLiteral("otherca"), d, why)
        || !makeLeaf(QStringLiteral("server"), QStringLiteral("DNS:localhost,IP:127.0.0.1"), d, why)
        || !makeLeaf(QStringLiteral("wrongname"), QStringLiteral("DNS:other.example"), d, why))
        return false;
    // The paths are filled in only after every step has succeeded, so after a failure they stay
    // empty.
    caCert = d + QStringLiteral("/ca.pem");
    otherCaCert = d + QStringLiteral("/otherca.pem");
    serverCert = d + QStringLiteral("/server.pem");
    serverKey = d + QStringLiteral("/server.key");
    wrongNameCert = d + QStringLiteral("/wrongname.pem");
    wrongNameKey = d + QStringLiteral("/wrongname.key");
    return true;
}

} // namespace larkpost::test
