#pragma once
// Name services for tests: the system's, except that POP3 goes to a port of the test's choosing.

#include "resolver/nameservices.h"

namespace larkpost::test {

class FixedPop3Port : public larkpost::NameServices {
public:
    explicit FixedPop3Port(quint16 port) : m_port(port) {}
    quint16 Pop3Port(bool) override { return m_port; }

private:
    quint16 m_port;
};

} // namespace larkpost::test
