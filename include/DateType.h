#ifndef VORN_DATE_TYPE_H
#define VORN_DATE_TYPE_H

#include "public/string/vek_string_base.h"

namespace Vorn_Lx8
{

using CIPType = CVekCharArray<256>;
using CConfigFileNameType = CVekCharArray<256>;
using CBufferType = CVekCharArray<1024>;

// A non-owning reference that may be empty.
template <typename T>
class CVEKOptional
{
public:
    CVEKOptional() noexcept = default;
    CVEKOptional(T& ref) noexcept : m_pointer(&ref) {}  // NOLINT(google-explicit-constructor)

    // A pointer, not a reference: an empty optional has no object to bind one to.
    T* GetData(bool& bSuccess) const noexcept
    {
        bSuccess = m_pointer != nullptr;
        return m_pointer;
    }

    bool IsInvalid() const noexcept { return m_pointer == nullptr; }
    bool operator==(const CVEKOptional& other) const noexcept { return m_pointer == other.m_pointer; }

    T* m_pointer = nullptr;
};

}  // namespace Vorn_Lx8

#endif
