/*
 * Formats into a stack buffer first and goes to the heap only when the text does not fit.
 */
#include "core/sys/TextFormat.h"

#include <cstdarg>
#include <cstdio>

namespace vornmd
{

std::string Format(const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (length < 0)
    {
        va_end(again);
        return text;
    }
    // vsnprintf returns the length without the terminating NUL: 255 characters fit in 256 bytes,
    // 256 do not.
    if (static_cast<size_t>(length) < sizeof small)
    {
        text.assign(small, static_cast<size_t>(length));
    }
    else
    {
        // One byte more for the NUL that vsnprintf writes, cut off again afterwards.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace vornmd
