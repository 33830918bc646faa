/*
 * Keeps a single status line current on stderr. A caller asks Due with its own clock reading,
 * builds the text only if that is true, and hands both to Draw, which notes the reading as the
 * start of the next redraw interval. Clear erases what Draw left and does nothing when no line is
 * showing, so the destructor can run it again.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/sys/Clock.h"

namespace vornmd
{
namespace
{

constexpr int64_t kFirstDrawNs = kNsPerSecond;
constexpr int64_t kRedrawNs = kNsPerSecond / 10;

size_t TerminalWidth() noexcept
{
    winsize size{};
    // Requiring more than one column keeps the width less one, as Draw uses it, at 1 or above.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    {
        return size.ws_col;
    }
    return 80;
}

}  // namespace

CProgressLine::CProgressLine(bool quiet, int64_t startNs) noexcept
    : m_enabled(!quiet && isatty(STDERR_FILENO) == 1), m_startNs(startNs)
{
}

CProgressLine::~CProgressLine()
{
    Clear();
}

bool CProgressLine::Due(int64_t nowNs) const noexcept
{
    return m_enabled && nowNs - m_startNs >= kFirstDrawNs && nowNs - m_lastDrawNs >= kRedrawNs;
}

void CProgressLine::Draw(int64_t nowNs, const std::string& text)
{
    if (!m_enabled)
    {
        return;
    }
    // one column short of the width, so that the terminal never wraps the line
    const size_t shown = std::min(text.size(), TerminalWidth() - 1);
    std::fprintf(stderr, "\r%.*s\033[K", static_cast<int>(shown), text.c_str());
    std::fflush(stderr);
    m_visible = true;
    m_lastDrawNs = nowNs;
}

void CProgressLine::Clear() noexcept
{
    if (m_visible)
    {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_visible = false;
    }
}

std::string ProgressBar(double fraction, int width)
{
    fraction = std::clamp(fraction, 0.0, 1.0);
    // The bar rounds while the percentage below truncates: 0.996 at width 30 fills all 30 cells
    // but reads 99%, so 100% appears only when the fraction reaches 1.
    const int filled = static_cast<int>(std::lround(fraction * width));
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    char percent[16];
    std::snprintf(percent, sizeof(percent), "] %3d%%", static_cast<int>(fraction * 100.0));
    return bar + percent;
}

}  // namespace vornmd
