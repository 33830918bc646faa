// Fixed-capacity text held by value: no heap, always NUL-terminated after UnSafeCopyFrom.
#ifndef VORN_VEK_STRING_BASE_H
#define VORN_VEK_STRING_BASE_H

#include <cstddef>
#include <cstring>

namespace Vorn_Lx8
{

template <std::size_t N>
using CVekArray = char[N];

template <std::size_t N>
class CVekCharArray
{
    static_assert(N > 0, "a text buffer needs room for its terminator");

public:
    using RawCharacterSequence = CVekArray<N>;

    CVekCharArray() noexcept { Clear(); }

    // Copies the array to the front and leaves the rest as it was.
    template <std::size_t OTHER_SIZE>
    CVekCharArray(const char (&other)[OTHER_SIZE]) noexcept  // NOLINT(google-explicit-constructor)
    {
        static_assert(OTHER_SIZE <= N, "source array is larger than the buffer");
        std::memcpy(m_value, other, OTHER_SIZE);
    }

    void Clear() noexcept { m_value[0] = '\0'; }

    // Keeps at most N-1 bytes of czBuff; a null czBuff leaves the buffer as it was.
    CVekCharArray& UnSafeCopyFrom(const char* czBuff) noexcept
    {
        if (czBuff == nullptr)
        {
            return *this;
        }
        std::strncpy(m_value, czBuff, N);
        m_value[N - 1] = '\0';
        return *this;
    }

    operator const char*() const noexcept { return m_value; }  // NOLINT(google-explicit-constructor)

    RawCharacterSequence m_value;
};

}  // namespace Vorn_Lx8

#endif
