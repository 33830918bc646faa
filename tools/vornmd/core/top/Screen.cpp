/*
 * A terminal is driven through ncurses, whose current screen, LINES and COLS are global state
 * shared by the functions here. Open must succeed before ReadKey, RowsShown or Draw is called.
 * Draw rebuilds the whole picture in memory from the board and the view, and its final refresh
 * sends it to the terminal.
 */
#include "core/top/Screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curses.h>

namespace vornmd::top
{
namespace
{

// the title, the figures, a blank line and the column titles above the rows, the keys below them
constexpr int kRowsTop = 4;
constexpr int kFooterLines = 1;

void Put(int y, int x, const char* text, attr_t attributes = A_NORMAL) noexcept
{
    // A small terminal may lack this line or column; text that starts inside is cut at the right
    // edge.
    if (y >= LINES || x >= COLS)
    {
        return;
    }
    attron(attributes);
    mvaddnstr(y, x, text, COLS - x);
    attroff(attributes);
}

// Line y: the text, then two blanks and the note in its own attributes, all cut at the right edge.
void PutWithNote(int y, const char* text, const char* note, attr_t noteAttributes) noexcept
{
    Put(y, 0, text);
    if (note[0] != '\0')
    {
        Put(y, static_cast<int>(std::strlen(text)) + 2, note, noteAttributes);
    }
}

void DrawHeader(const CBoard& board, const SView& view, int64_t nowNs) noexcept
{
    char line[kLineSize];
    std::snprintf(line, sizeof(line), "vornmd top  %s  sort: %s", view.config, SortKeyName(board.SortKey()));
    // Bold covers both the title and the note, because Put switches off only the attributes it was
    // given.
    attron(A_BOLD);
    PutWithNote(0, line, view.paused ? "PAUSED (p resumes; receiving goes on)" : "", A_REVERSE);
    attroff(A_BOLD);
    FiguresLine(board, view.status, line);
    char quiet[kLineSize];
    const bool alarm = QuietText(board, nowNs, quiet);
    PutWithNote(1, line, quiet, alarm ? A_REVERSE | A_BOLD : A_NORMAL);
}

void DrawFooter(const CBoard& board, const SView& view, size_t shown) noexcept
{
    // Without this, the last line of a very short terminal would overwrite the header.
    if (LINES <= kRowsTop)
    {
        return;
    }
    char line[kLineSize];
    // With 30 rows, firstRow 10 and 15 shown, the footer reads "rows 11-25 of 30".
    const size_t last = std::min(board.RowCount(), view.firstRow + shown);
    std::snprintf(line, sizeof(line), "q quit  s sort  p pause  arrows, PgUp, PgDn scroll    rows %zu-%zu of %zu",
                  board.RowCount() == 0 ? 0 : view.firstRow + 1, last, board.RowCount());
    Put(LINES - 1, 0, line, A_DIM);
}

}  // namespace

CScreen::~CScreen()
{
    Close();
}

int32_t CScreen::Open(int terminalFd, std::string& error)
{
    // The stream gets its own duplicate, numbered above the standard descriptors, so closing it
    // leaves terminalFd open.
    const int fd = fcntl(terminalFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    m_out = fd < 0 ? nullptr : fdopen(fd, "w");
    if (m_out == nullptr)
    {
        error = std::string("opening the terminal: ") + std::strerror(errno);
        if (fd >= 0)
        {
            // fdopen failed, so no stream owns fd. The error text is built first, since close may
            // change errno.
            close(fd);
        }
        return -1;
    }
    // Unlike initscr, newterm returns null on failure instead of ending the process, so the error
    // can be reported.
    m_screen = newterm(nullptr, m_out, stdin);
    if (m_screen == nullptr)
    {
        const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): read before any thread
        error = std::string("ncurses cannot drive this terminal (TERM=") + (term != nullptr ? term : "") + ")";
        Close();
        return -1;
    }
    set_term(m_screen);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // This makes getch return ERR when no key waits, which ReadKey depends on; without it the
    // caller would block.
    nodelay(stdscr, TRUE);
    curs_set(0);
    return 0;
}

void CScreen::Close() noexcept
{
    if (m_screen != nullptr)
    {
        // endwin still writes to m_out to restore the terminal, so the stream is closed last. The
        // pointers are cleared so that the destructor can call Close again after an explicit call.
        endwin();
        delscreen(m_screen);
        m_screen = nullptr;
    }
    if (m_out != nullptr)
    {
        std::fclose(m_out);
        m_out = nullptr;
    }
}

EKey CScreen::ReadKey() noexcept
{
    switch (getch())
    {
        case ERR:
            return EKey::None;
        case 'q':
        case 'Q':
            return EKey::Quit;
        case 's':
        case 'S':
            return EKey::Sort;
        case 'p':
        case 'P':
        case ' ':
            return EKey::Pause;
        case KEY_UP:
        case 'k':
            return EKey::Up;
        case KEY_DOWN:
        case 'j':
            return EKey::Down;
        case KEY_PPAGE:
            return EKey::PageUp;
        case KEY_NPAGE:
            return EKey::PageDown;
        case KEY_HOME:
        case 'g':
            return EKey::Home;
        case KEY_END:
        case 'G':
            return EKey::End;
        case KEY_RESIZE:
            return EKey::Resize;
        default:
            return EKey::Other;
    }
}

size_t CScreen::RowsShown() const noexcept
{
    // A terminal of 24 lines leaves 19 rows. The clamp comes before the cast, as a negative count
    // would become a huge size_t.
    return static_cast<size_t>(std::max(0, LINES - kRowsTop - kFooterLines));
}

void CScreen::Draw(const CBoard& board, const SView& view, int64_t nowNs) noexcept
{
    // erase blanks only the picture in memory, so refresh sends just what changed; clear would
    // force a full repaint each time.
    erase();
    DrawHeader(board, view, nowNs);
    const int idWidth = IdWidth(board);
    char line[kLineSize];
    TitleLine(idWidth, line);
    Put(kRowsTop - 1, 0, line, A_REVERSE);
    const size_t shown = RowsShown();
    // The second test stops at the board's last row when the rows do not fill the screen.
    for (size_t i = 0; i < shown && view.firstRow + i < board.RowCount(); ++i)
    {
        RowLine(board.RowAt(view.firstRow + i), idWidth, line);
        Put(kRowsTop + static_cast<int>(i), 0, line);
    }
    DrawFooter(board, view, shown);
    refresh();
}

}  // namespace vornmd::top
