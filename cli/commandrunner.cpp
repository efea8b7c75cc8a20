#include "cli/commandrunner.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char **environ;

namespace larkpost::cli {

namespace {

constexpr int kStepMs = 20;         // how often a command's end is looked for without a pidfd
constexpr int kTermGraceMs = 1000;  // between SIGTERM and SIGKILL
constexpr int kReapMs = 5000;       // for the killed group to be gone

// SIGTTOU ignored for one scope: a process outside the terminal's foreground group may then
// change it (tcsetpgrp, tcsetattr) instead of being stopped.
class IgnoreTtou {
public:
    IgnoreTtou()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGTTOU, &ignore, &m_old);
    }
    ~IgnoreTtou() { ::sigaction(SIGTTOU, &m_old, nullptr); }
    IgnoreTtou(const IgnoreTtou &) = delete;
    IgnoreTtou &operator=(const IgnoreTtou &) = delete;

private:
    struct sigaction m_old {};
};

// The controlling terminal, when postrider's process group is its foreground group: only then
// is it postrider's to lend. Whether standard input is that terminal or not, a helper that
// prompts (on standard input or on /dev/tty) can then read the answer.
class Terminal {
public:
    Terminal()
    {
        m_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0 && ::tcgetpgrp(m_fd) != ::getpgrp()) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            m_haveModes = ::tcgetattr(m_fd, &m_modes) == 0;
    }
    ~Terminal()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    int fd() const { return m_fd; }

    void lendTo(pid_t group)
    {
        if (m_fd < 0)
            return;
        IgnoreTtou ttou;
        m_lent = ::tcsetpgrp(m_fd, group) == 0 || m_lent;
    }
    // restoreModes: the command did not end by itself and may have left echo off.
    void takeBack(bool restoreModes)
    {
        if (m_fd < 0)
            return;
        IgnoreTtou ttou;
        ::tcsetpgrp(m_fd, ::getpgrp());
        if (restoreModes && m_haveModes)
            ::tcsetattr(m_fd, TCSADRAIN, &m_modes);
    }

private:
    int m_fd = -1;
    bool m_lent = false;
    bool m_haveModes = false;
    struct termios m_modes {};
};

// While a command runs, postrider adopts whatever the command's processes leave behind when
// their parent dies (Linux), so that it can reap every member of a killed group itself
// rather than leave that to init at some later time.
class Subreaper {
public:
    Subreaper()
    {
#ifdef __linux__
        int was = 0;
        if (::prctl(PR_GET_CHILD_SUBREAPER, &was) == 0 && was == 0)
            m_set = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#endif
    }
    ~Subreaper()
    {
#ifdef __linux__
        if (m_set)
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
    }
    Subreaper(const Subreaper &) = delete;
    Subreaper &operator=(const Subreaper &) = delete;

private:
    bool m_set = false;
};

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

void sleepMs(int ms) { ::poll(nullptr, 0, ms); }

// Signals the command's process group, and the command itself should it have left the group.
void signalCommand(pid_t pid, int sig)
{
    ::kill(-pid, sig);
    ::kill(pid, sig);
}

// Reaps the command (if not yet reaped) and every adopted member of its group that has ended;
// true once none of the group is left (or none can be seen).
bool reapGroup(pid_t pid, bool *commandReaped)
{
    int status = 0;
    if (!*commandReaped) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            *commandReaped = true;
    }
    for (;;) {
        const pid_t r = ::waitpid(-pid, &status, WNOHANG);
        if (r <= 0)
            break;
        if (r == pid)
            *commandReaped = true;
    }
    return *commandReaped && ::kill(-pid, 0) < 0 && errno == ESRCH;
}

// Ends the command and everything in its process group: SIGTERM (with SIGCONT, for a group
// stopped at the terminal), a moment's grace, then SIGKILL; all of them reaped.
void killCommand(pid_t pid)
{
    bool commandReaped = false;
    signalCommand(pid, SIGTERM);
    signalCommand(pid, SIGCONT);
    QElapsedTimer clock;
    clock.start();
    while (!reapGroup(pid, &commandReaped) && clock.elapsed() < kTermGraceMs)
        sleepMs(5);
    if (reapGroup(pid, &commandReaped))
        return;
    signalCommand(pid, SIGKILL);
    clock.restart();
    while (!reapGroup(pid, &commandReaped) && clock.elapsed() < kReapMs)
        sleepMs(5);
}

// A descriptor that becomes readable when the process ends (Linux 5.3 and later), else -1.
int openPidFd(pid_t pid)
{
#if defined(__linux__) && defined(SYS_pidfd_open)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    Q_UNUSED(pid);
#endif
    return -1;
}

// Appends what can be read now; false at end of file (or a read error).
bool readAvailable(int fd, QByteArray &out, qint64 limit)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, qsizetype(n));
            if (out.size() > limit)
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

bool RunShellCommand(const QString &command, QString *output, QString *error, const CommandLimits &limits)
{
    // Everything the child needs is ready before fork(): between fork() and exec() it makes
    // only async-signal-safe calls.
    const QByteArray commandBytes = command.toLocal8Bit();
    const char *const argv[] = {"sh", "-c", commandBytes.constData(), nullptr};

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        *error = QStringLiteral("cannot start /bin/sh: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        *error = QStringLiteral("cannot start /bin/sh: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    Fd execRead(errPipe[0]), execWrite(errPipe[1]);

    Subreaper subreaper;
    Terminal terminal;
    const int ttyFd = terminal.fd();
    struct sigaction oldTtou {};
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);

    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = QStringLiteral("cannot start /bin/sh: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The command's own process group, in the terminal's foreground when postrider is.
        ::setpgid(0, 0);
        if (ttyFd >= 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGTTOU, &ignore, &oldTtou);
            ::tcsetpgrp(ttyFd, ::getpid());
            ::sigaction(SIGTTOU, &oldTtou, nullptr);
        }
        ::sigaction(SIGPIPE, &defaultAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (outPipe[1] == STDOUT_FILENO)
            ::fcntl(STDOUT_FILENO, F_SETFD, 0);
        else if (::dup2(outPipe[1], STDOUT_FILENO) < 0)
            ::_exit(127);
        ::execve("/bin/sh", const_cast<char *const *>(argv), environ);
        const int e = errno;
        [[maybe_unused]] const ssize_t w = ::write(errPipe[1], &e, sizeof e);
        ::_exit(127);
    }

    // The same here, whichever of the two runs first.
    ::setpgid(pid, pid);
    terminal.lendTo(pid);
    outWrite.reset();
    execWrite.reset();

    int execErrno = 0;
    ssize_t got;
    do
        got = ::read(execRead.get(), &execErrno, sizeof execErrno);
    while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof execErrno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        terminal.takeBack(false);
        *error = QStringLiteral("cannot start /bin/sh: ") + QString::fromLocal8Bit(std::strerror(execErrno));
        return false;
    }

    auto fail = [&](const QString &why) {
        killCommand(pid);
        terminal.takeBack(true);
        *error = why;
        return false;
    };

    ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
    Fd pidFd(openPidFd(pid));
    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    bool outputOpen = true;
    int status = 0;
    // Read as it comes, so a runaway command is stopped at the limit rather than buffered.
    // The end is the command's exit, not the end of its output: a process it left in the
    // background may hold the pipe open.
    for (;;) {
        if (outputOpen)
            outputOpen = readAvailable(outRead.get(), out, limits.maxOutputBytes);
        if (out.size() > limits.maxOutputBytes)
            return fail(QStringLiteral("it printed more than %1 bytes").arg(limits.maxOutputBytes));
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD ignored by the host program): no exit status to trust.
            terminal.takeBack(true);
            *error = QStringLiteral("its exit status could not be read");
            return false;
        }
        const qint64 left = limits.timeoutMs - clock.elapsed();
        if (left <= 0)
            return fail(QStringLiteral("it did not finish within %1 s").arg(limits.timeoutMs / 1000.0));
        struct pollfd fds[2];
        nfds_t count = 0;
        if (outputOpen)
            fds[count++] = {outRead.get(), POLLIN, 0};
        if (pidFd.get() >= 0)
            fds[count++] = {pidFd.get(), POLLIN, 0};
        const int wait = pidFd.get() >= 0 ? int(qMin<qint64>(left, 1000)) : int(qMin<qint64>(left, kStepMs));
        ::poll(fds, count, wait);
    }
    readAvailable(outRead.get(), out, limits.maxOutputBytes);
    terminal.takeBack(WIFSIGNALED(status));
    if (out.size() > limits.maxOutputBytes) {
        *error = QStringLiteral("it printed more than %1 bytes").arg(limits.maxOutputBytes);
        return false;
    }
    if (WIFSIGNALED(status)) {
        *error = QStringLiteral("it was killed");
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        *error = QStringLiteral("it exited with status %1").arg(WEXITSTATUS(status));
        return false;
    }

    if (out.endsWith("\r\n"))
        out.chop(2);
    else if (out.endsWith('\n'))
        out.chop(1);
    *output = QString::fromUtf8(out);
    return true;
}

} // namespace larkpost::cli
