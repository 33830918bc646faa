#include "core/top/TopLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "VornNetShfeMdApi.h"
#include "core/sys/Clock.h"
#include "core/sys/SocketStats.h"
#include "core/top/Board.h"
#include "core/top/DatagramPeek.h"
#include "core/top/Screen.h"

namespace vornmd::top
{
namespace
{

constexpr int64_t kRedrawNs = kNsPerSecond / 4;
// The loop polls without pause, as the library's own does, while datagrams come; a sleep in
// poll() would make each sender pay a wake-up, and the queue fills while the receiver wakes. Only
// a socket that has stayed empty this long lets it sleep until a datagram, a key or a redraw.
constexpr int64_t kSpinNs = kNsPerSecond;

class CTopSpi final : public CVornNetShfeMdSpi
{
public:
    explicit CTopSpi(CBoard& board) noexcept : m_board(board) {}

    void OnShfeMarketData(const VornShfeMdType* record) override { m_board.Record(*record, m_length, MonotonicNs()); }
    // The length of the datagram the next step will take, as peeked.
    void SetLength(int32_t length) noexcept { m_length = length; }

private:
    CBoard& m_board;
    int32_t m_length = kLengthUnknown;
};

// The library logs to fd 1. The terminal keeps the original standard output on a descriptor of
// its own, and fd 1 becomes stderr, so that no log line lands on the board; it is put back at the end.
class CStandardOutput
{
public:
    CStandardOutput() = default;
    ~CStandardOutput()
    {
        if (m_terminal >= 0)
        {
            dup2(m_terminal, STDOUT_FILENO);
            close(m_terminal);
        }
    }
    CStandardOutput(const CStandardOutput&) = delete;
    CStandardOutput& operator=(const CStandardOutput&) = delete;

    [[nodiscard]] int32_t Open(std::string& error)
    {
        m_terminal = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (m_terminal < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        {
            error = std::string("setting up standard output: ") + std::strerror(errno);
            return -1;
        }
        return 0;
    }
    // While the board is up: when stderr is the board's terminal too, the log reaches only its file.
    void Quiet(bool quiet) noexcept
    {
        if (isatty(STDERR_FILENO) != 1)
        {
            return;
        }
        const int target = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
        if (target >= 0)
        {
            dup2(target, STDOUT_FILENO);
        }
        if (quiet && target >= 0)
        {
            close(target);
        }
    }
    [[nodiscard]] int TerminalFd() const noexcept { return m_terminal; }

private:
    int m_terminal = -1;
};

class CTopRun
{
public:
    CTopRun(const STopOptions& options, CVornNetShfeMdApi& api, CBoard& board, CTopSpi& spi, int socketFd) noexcept
        : m_api(api), m_board(board), m_spi(spi), m_socket(socketFd),
          m_durationNs(static_cast<int64_t>(options.durationSeconds * static_cast<double>(kNsPerSecond)))
    {
        // the file's name: the title stays short, and the path is on the command line
        const size_t slash = options.config.rfind('/');
        m_view.config = options.config.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        m_view.status.dropsKnown = OwnUdpSocketDrops(m_view.status.kernelDrops) == 0;
    }

    [[nodiscard]] int32_t Loop(CScreen& screen, std::string& error);

private:
    [[nodiscard]] bool TakeKeys(CScreen& screen);
    void Refresh(CScreen& screen, int64_t nowNs);
    void Scroll(const CScreen& screen, EKey key) noexcept;

    CVornNetShfeMdApi& m_api;
    CBoard& m_board;
    CTopSpi& m_spi;
    int m_socket;
    int64_t m_durationNs;
    SView m_view;
    bool m_redrawAsked = true;
};

int32_t CTopRun::Loop(CScreen& screen, std::string& error)
{
    int input = isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1;
    const int64_t startNs = MonotonicNs();
    int64_t nowNs = startNs;
    int64_t nextDrawNs = nowNs;
    int64_t lastDatagramNs = nowNs;
    bool stepWhenEmpty = true;
    for (;;)
    {
        if (nowNs >= nextDrawNs)
        {
            if (!TakeKeys(screen) || (m_durationNs > 0 && nowNs - startNs >= m_durationNs))
            {
                return 0;
            }
            Refresh(screen, nowNs);
            nextDrawNs = nowNs + kRedrawNs;
            stepWhenEmpty = true;
        }
        const int32_t length = PeekDatagramLength(m_socket);
        if (length == kPeekFailed)
        {
            error = std::string("reading the library's socket: ") + std::strerror(errno);
            return -1;
        }
        nowNs = MonotonicNs();
        // On an empty socket a step is taken only to see the library's exit flag: at each redraw and
        // after each wake-up. A datagram that arrives between that peek and that step is counted as
        // a full one, since its length was not seen; every other one is measured.
        if (length == kQueueEmpty && !stepWhenEmpty)
        {
            if (nowNs - lastDatagramNs >= kSpinNs && nowNs < nextDrawNs)
            {
                const int waitMs = static_cast<int>((nextDrawNs - nowNs + 999999) / 1000000);
                const int32_t woke = WaitForDatagramOrInput(m_socket, input, waitMs);
                input = woke == kInputClosed ? -1 : input;
                nowNs = MonotonicNs();
                nextDrawNs = woke == kInputWaiting ? nowNs : nextDrawNs;
                // a signal may have woken it
                stepWhenEmpty = true;
            }
            continue;
        }
        m_spi.SetLength(length >= 0 ? length : kLengthUnknown);
        const int32_t step = m_api.VornRecv();
        if (step < 0)
        {
            return 0;  // SIGINT or SIGTERM: the library's exit flag
        }
        stepWhenEmpty = false;
        lastDatagramNs = length != kQueueEmpty || step != 0 ? nowNs : lastDatagramNs;
    }
}

// False once q is pressed.
bool CTopRun::TakeKeys(CScreen& screen)
{
    for (EKey key = screen.ReadKey(); key != EKey::None; key = screen.ReadKey())
    {
        switch (key)
        {
            case EKey::Quit:
                return false;
            case EKey::Sort:
                m_board.SetSortKey(NextSortKey(m_board.SortKey()));
                break;
            case EKey::Pause:
                m_view.paused = !m_view.paused;
                break;
            case EKey::Other:
                continue;
            default:
                Scroll(screen, key);
                break;
        }
        m_redrawAsked = true;
    }
    return true;
}

void CTopRun::Refresh(CScreen& screen, int64_t nowNs)
{
    if (m_board.Tick(nowNs))
    {
        m_view.status.dropsKnown = OwnUdpSocketDrops(m_view.status.kernelDrops) == 0;
    }
    if (m_view.paused && !m_redrawAsked)
    {
        return;
    }
    Scroll(screen, EKey::None);
    screen.Draw(m_board, m_view, nowNs);
    m_redrawAsked = false;
}

// Moves the first row shown, and keeps it where the last page still fills the screen.
void CTopRun::Scroll(const CScreen& screen, EKey key) noexcept
{
    const size_t page = std::max<size_t>(screen.RowsShown(), 1);
    const size_t last = m_board.RowCount() > page ? m_board.RowCount() - page : 0;
    size_t& first = m_view.firstRow;
    switch (key)
    {
        case EKey::Up:
            first = first > 0 ? first - 1 : 0;
            break;
        case EKey::Down:
            ++first;
            break;
        case EKey::PageUp:
            first = first > page ? first - page : 0;
            break;
        case EKey::PageDown:
            first += page;
            break;
        case EKey::Home:
            first = 0;
            break;
        case EKey::End:
            first = last;
            break;
        default:
            break;
    }
    first = std::min(first, last);
}

int32_t Show(const STopOptions& options, CVornNetShfeMdApi& api, CBoard& board, CTopSpi& spi, CStandardOutput& output,
             std::string& error)
{
    const int socketFd = FindOwnDatagramSocket();
    if (socketFd < 0)
    {
        error = "cannot find the library's socket among this process's descriptors";
        return -1;
    }
    CTopRun run(options, api, board, spi, socketFd);
    output.Quiet(true);
    CScreen screen;
    int32_t result = screen.Open(output.TerminalFd(), error);
    try
    {
        result = result == 0 ? run.Loop(screen, error) : result;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        result = -1;
    }
    screen.Close();
    output.Quiet(false);
    return result;
}

}  // namespace

int32_t RunTop(const STopOptions& options, STopSummary& summary, std::string& error)
{
    CStandardOutput output;
    if (output.Open(error) != 0)
    {
        return -1;
    }
    const int64_t startNs = MonotonicNs();
    CBoard board(startNs);
    CTopSpi spi(board);
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    summary.started = api.VornStart(spi, options.config.c_str()) == 0;
    const int32_t result = summary.started ? Show(options, api, board, spi, output, error) : -1;
    summary.dropsKnown = OwnUdpSocketDrops(summary.kernelDrops) == 0;
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    summary.records = board.Records();
    summary.shortDatagrams = board.ShortDatagrams();
    summary.instruments = board.RowCount();
    summary.seconds = SecondsBetween(startNs, MonotonicNs());
    if (!summary.started)
    {
        error = "the library did not start with " + options.config + " (its log above gives the reason)";
    }
    return result;
}

}  // namespace vornmd::top
