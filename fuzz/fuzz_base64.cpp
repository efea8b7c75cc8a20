// Base64 and UUencode: the encoders against Qt's decoder and a reference UU decoder, the
// strict decoder against any text.
//
// Input: the first byte picks where the bytes are cut for the piece-by-piece encoding; the
// rest are the bytes to encode and, read as Latin-1 and as UTF-16, texts to decode.
//
// Invariants: lines of 76 characters and CR LF; EncodeBase64 -> QByteArray::fromBase64 gives
// the input back; pieces of a multiple of 57 bytes encode to the text of the whole; each
// line decodes with DecodeBase64String to its 57 bytes; the decoder gives "" for any
// character outside the alphabet that it reads (a group is read up to its "=") and agrees with Qt on well-formed text; UUencode lines have
// the length character, 4 characters per 3 bytes, and decode to the input.

#include "text/ansi.h"
#include "mime/encoders.h"
#include "fuzzcheck.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace larkpost;
using larkpost::fuzz::visible;

namespace {

const QByteArray kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void checkLines(const QByteArray &encoded, const QByteArray &input)
{
    if (input.isEmpty()) {
        FUZZ_CHECK(encoded.isEmpty(), visible(encoded));
        return;
    }
    FUZZ_CHECK(encoded.endsWith("\r\n"), visible(encoded.right(80)));
    const QList<QByteArray> lines = encoded.chopped(2).split('\n');
    QByteArray decoded;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (i + 1 < lines.size()) {
            FUZZ_CHECK(line.endsWith('\r'), visible(line));
            line.chop(1);
            FUZZ_CHECK(line.size() == 76, visible(line));
        } else {
            FUZZ_CHECK(line.size() >= 4 && line.size() <= 76 && line.size() % 4 == 0, visible(line));
        }
        for (qsizetype k = 0; k < line.size(); ++k) {
            const bool pad = line.at(k) == '=' && k >= line.size() - 2;
            FUZZ_CHECK(pad || kAlphabet.contains(line.at(k)), visible(line));
        }
        // The component's own decoder refuses CR LF, so it takes one line at a time.
        const QString text = DecodeBase64String(QString::fromLatin1(line));
        FUZZ_CHECK(!text.isEmpty(), visible(line));
        decoded += toAnsi(text);
    }
    FUZZ_CHECK(decoded == input, QString());
    FUZZ_CHECK(QByteArray::fromBase64(encoded.split('\n').join()) == input, QString());
    QByteArray noBreaks = encoded;
    noBreaks.replace("\r\n", "");
    FUZZ_CHECK(QByteArray::fromBase64Encoding(noBreaks, QByteArray::AbortOnBase64DecodingErrors).decoded == input,
               QString());
}

// Well-formed: a multiple of four, alphabet only, "=" only as the last one or two.
bool wellFormed(const QString &text)
{
    if (text.size() % 4 != 0)
        return false;
    for (qsizetype k = 0; k < text.size(); ++k) {
        const QChar c = text.at(k);
        if (c == u'=') {
            if (k < text.size() - 2)
                return false;
            if (k == text.size() - 2 && text.at(k + 1) != u'=')
                return false;
        } else if (c.unicode() > 127 || !kAlphabet.contains(char(c.unicode()))) {
            return false;
        }
    }
    return true;
}

void checkDecoder(const QString &text)
{
    const QString decoded = DecodeBase64String(text);
    // A group is read up to its first "=": what follows in that group is never looked at.
    bool alphabetOnly = true;
    for (qsizetype g = 0; g < text.size(); g += 4) {
        for (qsizetype k = g; k < std::min(g + 4, text.size()); ++k) {
            const QChar c = text.at(k);
            if (c == u'=')
                break;
            if (c.unicode() > 127 || !kAlphabet.contains(char(c.unicode())))
                alphabetOnly = false;
        }
    }
    if (!alphabetOnly)
        FUZZ_CHECK(decoded.isEmpty(), visible(text.left(100)));
    FUZZ_CHECK(decoded.size() <= (text.size() + 3) / 4 * 3, QString());
    if (wellFormed(text)) {
        const QByteArray latin = text.toLatin1();
        FUZZ_CHECK(toAnsi(decoded) == QByteArray::fromBase64(latin), visible(text.left(100)));
    }
}

// The length character says how many bytes count, so the "=" pads need no special case.
QByteArray uuDecodeLine(const QByteArray &line)
{
    auto value = [](char c) { return (static_cast<unsigned char>(c) - 32) & 63; };
    const int n = value(line.at(0));
    QByteArray out;
    for (qsizetype i = 1; i < line.size() && out.size() < n; i += 4) {
        unsigned v[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4; ++j)
            v[j] = i + j < line.size() ? unsigned(value(line.at(i + j))) : 0u; // "=" pads read as data
        out.append(char((v[0] << 2) | (v[1] >> 4)));
        out.append(char(((v[1] & 15) << 4) | (v[2] >> 2)));
        out.append(char(((v[2] & 3) << 6) | v[3]));
    }
    return out.left(n);
}

void checkUU(const QByteArray &bytes)
{
    const QByteArray line = UUEncodeLineBytes(bytes.constData(), bytes.size());
    if (bytes.size() > 63) {
        FUZZ_CHECK(line.isEmpty(), QString());
        return;
    }
    FUZZ_CHECK(line.size() == 1 + (bytes.size() + 2) / 3 * 4, visible(line));
    for (const char c : line)
        FUZZ_CHECK(c > ' ' && c <= '`', visible(line));
    FUZZ_CHECK(uuDecodeLine(line) == bytes, visible(line));
    // The text form is the same through the code page.
    FUZZ_CHECK(UUEncodeLine(fromAnsi(bytes)) == QString::fromLatin1(line), QString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const QByteArray encoded = EncodeBase64(input);
    checkLines(encoded, input);

    // Cut at a multiple of 57 bytes: the pieces encode to the text of the whole.
    const qsizetype cut = std::min<qsizetype>(qsizetype(data[0]) * 57, input.size());
    QByteArray pieces = "prefix";
    EncodeBase64Append(input.constData(), cut, pieces);
    EncodeBase64Append(input.constData() + cut, input.size() - cut, pieces);
    FUZZ_CHECK(pieces == "prefix" + encoded, QString());

    checkDecoder(QString::fromLatin1(input));
    QString wide(input.size() / 2, Qt::Uninitialized);
    std::memcpy(wide.data(), input.constData(), size_t(wide.size()) * 2);
    checkDecoder(wide);
    // Our own encoding without its line breaks is well-formed.
    QByteArray joined = encoded;
    joined.replace("\r\n", "");
    checkDecoder(QString::fromLatin1(joined));

    for (qsizetype off = 0; off < input.size() || off == 0; off += 63) {
        checkUU(input.mid(off, data[0] % 2 ? 63 : 45));
        if (input.isEmpty())
            break;
    }
    checkUU(input.left(64 + data[0] % 8));
    return 0;
}
