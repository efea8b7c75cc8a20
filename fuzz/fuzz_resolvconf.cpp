// ParseResolvConf on any file content.
//
// Invariants: every server is a word of a "nameserver" line and holds no ":" or blank; the
// domain has no blank; parsing is line by line, so a text
// and the same text with "\n" appended give the same result.

#include "fuzzcheck.h"
#include "resolver/dnsconfig.h"

#include <cstdint>

using larkpost::modMXQuery::ParseResolvConf;
using larkpost::modMXQuery::ResolverConfig;
using larkpost::fuzz::visible;

namespace {

bool hasBlank(const QString &word)
{
    for (const QChar c : word)
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n')
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const ResolverConfig config = ParseResolvConf(text);
    for (const QString &server : config.servers) {
        FUZZ_CHECK(!server.isEmpty() && !server.contains(u':'), visible(server));
        FUZZ_CHECK(!hasBlank(server), visible(server));
    }
    FUZZ_CHECK(!hasBlank(config.domain), visible(config.domain));
    FUZZ_CHECK(config.servers.size() <= text.count("nameserver"), QString());

    const ResolverConfig again = ParseResolvConf(text + '\n');
    FUZZ_CHECK(again.servers == config.servers && again.domain == config.domain, QString());
    return 0;
}
