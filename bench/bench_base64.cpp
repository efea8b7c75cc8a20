// Build: g++ -std=c++17 -O2 -fPIC -I. bench/bench_base64.cpp component/encoders.cpp component/ansi.cpp $(pkg-config --cflags --libs Qt6Core) -o /tmp/bench_base64
// Run from the source root: /tmp/bench_base64 [megabytes, default 256]
//
// Encodes random bytes in the 11,400-byte pieces used for attachments, once into a fresh
// array per piece (as the sender does) and once appending into one reused buffer.

#include "mime/encoders.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>

using namespace larkpost;

namespace {

constexpr qsizetype kPiece = 11400;

double rate(qsizetype bytes, qint64 ns) { return double(bytes) / (1024.0 * 1024.0) / (double(ns) / 1e9); }

} // namespace

int main(int argc, char **argv)
{
    const qsizetype megabytes = argc > 1 ? std::atoi(argv[1]) : 256;
    const qsizetype total = megabytes * 1024 * 1024;

    // A 16 MB pool read round-robin keeps the input out of the way of the measurement.
    QByteArray pool(16 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator rng(1);
    rng.fillRange(reinterpret_cast<quint32 *>(pool.data()), pool.size() / 4);

    quint64 check = 0;
    QElapsedTimer timer;

    timer.start();
    for (qsizetype done = 0; done < total;) {
        const qsizetype n = qMin(kPiece, total - done);
        const qsizetype off = done % (pool.size() - kPiece);
        const QByteArray out = EncodeBase64(QByteArray::fromRawData(pool.constData() + off, n));
        check += static_cast<unsigned char>(out[out.size() / 2]);
        done += n;
    }
    const qint64 perPiece = timer.nsecsElapsed();

    QByteArray buffer;
    buffer.reserve(kPiece / 3 * 4 + kPiece / 57 * 2 + 8);
    timer.restart();
    for (qsizetype done = 0; done < total;) {
        const qsizetype n = qMin(kPiece, total - done);
        const qsizetype off = done % (pool.size() - kPiece);
        buffer.resize(0);
        EncodeBase64Append(pool.constData() + off, n, buffer);
        check += static_cast<unsigned char>(buffer[buffer.size() / 2]);
        done += n;
    }
    const qint64 reused = timer.nsecsElapsed();

    std::printf("%lld MB in %lld-byte pieces\n", static_cast<long long>(megabytes),
                static_cast<long long>(kPiece));
    std::printf("EncodeBase64 (new array per piece): %8.1f MB/s\n", rate(total, perPiece));
    std::printf("EncodeBase64Append (reused buffer): %8.1f MB/s\n", rate(total, reused));
    std::printf("(check %llu)\n", static_cast<unsigned long long>(check));
    return 0;
}
