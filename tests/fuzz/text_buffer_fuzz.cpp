// The text buffer operations the system uses: UnSafeCopyFrom, the converting constructor from a char
// array and the conversion to const char*, over capacities from 1 to 1024.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "include/DateType.h"

namespace
{

template <std::size_t N>
void CheckCopy(const std::string& text)
{
    Vorn_Lx8::CVekCharArray<N> buffer;
    VORN_FUZZ_CHECK(buffer.m_value[0] == '\0');

    Vorn_Lx8::CVekCharArray<N>& self = buffer.UnSafeCopyFrom(text.c_str());
    VORN_FUZZ_CHECK(&self == &buffer);
    const std::size_t kept = std::min(std::strlen(text.c_str()), N - 1);
    VORN_FUZZ_CHECK(std::strlen(buffer) == kept);
    VORN_FUZZ_CHECK(std::memcmp(buffer.m_value, text.c_str(), kept) == 0);
    // The bounded copy fills the rest with NUL bytes.
    for (std::size_t i = kept; i < N; ++i)
    {
        VORN_FUZZ_CHECK(buffer.m_value[i] == '\0');
    }
    VORN_FUZZ_CHECK(static_cast<const char*>(buffer) == buffer.m_value);

    // A null source leaves the buffer as it was.
    const std::vector<char> before(buffer.m_value, buffer.m_value + N);
    buffer.UnSafeCopyFrom(nullptr);
    VORN_FUZZ_CHECK(std::memcmp(before.data(), buffer.m_value, N) == 0);
}

// The converting constructor writes the array's bytes to the front. That it leaves the rest alone cannot
// be observed from C++: before construction those bytes have no value.
template <std::size_t N, std::size_t OTHER>
void CheckFromArray(const uint8_t* data, size_t size)
{
    static_assert(OTHER <= N, "the constructor takes arrays up to the buffer's size");
    char source[OTHER];
    for (std::size_t i = 0; i < OTHER; ++i)
    {
        source[i] = size == 0 ? 'q' : static_cast<char>(data[i % size]);
    }
    const Vorn_Lx8::CVekCharArray<N> buffer(source);
    VORN_FUZZ_CHECK(std::memcmp(buffer.m_value, source, OTHER) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckCopy<1>(text);
    CheckCopy<2>(text);
    CheckCopy<16>(text);
    CheckCopy<255>(text);
    CheckCopy<256>(text);   // CIPType, CConfigFileNameType
    CheckCopy<1024>(text);  // CBufferType

    CheckFromArray<1, 1>(data, size);
    CheckFromArray<16, 3>(data, size);
    CheckFromArray<256, 30>(data, size);
    CheckFromArray<256, 256>(data, size);
    CheckFromArray<1024, 30>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    return 0;
}
