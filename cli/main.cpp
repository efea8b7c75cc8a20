#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::puts("usage: postrider [--json] [--NAME=VALUE | --NAME:file=PATH]... [OPERATION [ARG]...]...");
    return 0;
}
