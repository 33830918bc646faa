// A status line redrawn in place on stderr while a run lasts. It shows only on a terminal, only
// once the run has lasted a second, and at most ten times a second.
#ifndef VORNMD_PROGRESS_H
#define VORNMD_PROGRESS_H

#include <cstdint>
#include <string>

namespace vornmd
{

class CProgressLine
{
public:
    // Enabled when stderr is a terminal and quiet is false.
    CProgressLine(bool quiet, int64_t startNs) noexcept;
    ~CProgressLine();
    CProgressLine(const CProgressLine&) = delete;
    CProgressLine& operator=(const CProgressLine&) = delete;

    // Whether Draw would show something now; callers test it before building the text.
    [[nodiscard]] bool Due(int64_t nowNs) const noexcept;
    void Draw(int64_t nowNs, const std::string& text);
    // Removes the line, so that ordinary output can follow.
    void Clear() noexcept;
    [[nodiscard]] bool Visible() const noexcept { return m_visible; }

private:
    bool m_enabled;
    bool m_visible = false;
    int64_t m_startNs;
    int64_t m_lastDrawNs = 0;
};

// "[#####.....]  42%" for a fraction between 0 and 1.
std::string ProgressBar(double fraction, int width = 30);

}  // namespace vornmd

#endif
