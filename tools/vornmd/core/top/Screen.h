// The board on a terminal, through ncurses: it takes the terminal at Open and gives it back as it
// was at Close (or when destroyed), whatever path the run leaves by.
#ifndef VORNMD_TOP_SCREEN_H
#define VORNMD_TOP_SCREEN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/top/Board.h"
#include "core/top/BoardText.h"

// ncurses' screen type, declared here so that only Screen.cpp includes curses.h and its macros
struct screen;

namespace vornmd::top
{

enum class EKey
{
    None,
    Quit,
    Sort,
    Pause,
    Up,
    Down,
    PageUp,
    PageDown,
    Home,
    End,
    Resize,
    Other,
};

// What the board's lines do not hold.
struct SView
{
    const char* config = "";
    bool paused = false;
    size_t firstRow = 0;
    SFeedStatus status;
};

class CScreen
{
public:
    CScreen() = default;
    ~CScreen();
    CScreen(const CScreen&) = delete;
    CScreen& operator=(const CScreen&) = delete;

    // Takes the terminal that terminalFd writes to, and standard input for the keys.
    [[nodiscard]] int32_t Open(int terminalFd, std::string& error);
    void Close() noexcept;

    // The next key pressed, without waiting; None when there is none.
    [[nodiscard]] EKey ReadKey() noexcept;
    // How many rows of the board fit below the header.
    [[nodiscard]] size_t RowsShown() const noexcept;
    void Draw(const CBoard& board, const SView& view, int64_t nowNs) noexcept;

private:
    screen* m_screen = nullptr;
    FILE* m_out = nullptr;
};

}  // namespace vornmd::top

#endif
